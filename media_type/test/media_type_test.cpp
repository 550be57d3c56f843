#include "media_type/media_type.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using media_type::parse;

TEST(MediaType, SplitsTypeSubtypeAndParameters) {
    auto media = parse(R"(Application/JSON; charset=utf-8;  q="a \"b\";c")");
    ASSERT_TRUE(media);
    EXPECT_EQ(media->type, "Application");
    EXPECT_EQ(media->subtype, "JSON");
    EXPECT_FALSE(media->suffix);
    ASSERT_EQ(media->parameters.size(), 2u);
    EXPECT_EQ(media->parameters[0].name, "charset");
    EXPECT_EQ(media->parameters[0].value, "utf-8");
    EXPECT_EQ(media->parameters[1].name, "q");
    EXPECT_EQ(media->parameters[1].value, "a \"b\";c");
    EXPECT_TRUE(media_type::has_essence(*media, "application", "json"));
}

TEST(MediaType, SuffixFollowsTheLastPlusAfterASubtypeCharacter) {
    struct Case {
        std::string text, subtype;
        std::optional<std::string> suffix;
    };
    for (const auto& c : {Case{"application/vnd.api+json", "vnd.api", "json"},
                          Case{"application/a+b+json", "a+b", "json"}, Case{"application/+json", "+json", std::nullopt},
                          Case{"application/json+", "json", ""}, Case{"*/*", "*", std::nullopt}}) {
        auto media = parse(c.text);
        ASSERT_TRUE(media) << c.text;
        EXPECT_EQ(media->subtype, c.subtype) << c.text;
        EXPECT_EQ(media->suffix, c.suffix) << c.text;
    }
}

TEST(MediaType, AcceptsTheGrammarsEdges) {
    for (const char* text :
         {"application/json", "application/json;", "application/json; \t", "application/json;charset=utf-8;",
          "a/b;x=\"\"", "a/b;   x=y", "!#$%&'*+-.^_`|~09azAZ/!#$%&'*+-.^_`|~09azAZ"}) {
        EXPECT_TRUE(parse(text)) << text;
    }
}

TEST(MediaType, RefusesWhatDoesNotParse) {
    for (const char* text : {"",
                             "application",
                             "application/",
                             "/json",
                             "application /json",
                             "application/ json",
                             "application/json ;charset=utf-8",
                             "application/json ",
                             " application/json",
                             "application/json;;",
                             "application/json; ;",
                             "application/json;charset",
                             "application/json;charset=",
                             "application/json;charset=utf 8",
                             "application/json;charset=\"utf-8",
                             "application/json;charset=\"a\\",
                             "application/json;=utf-8",
                             "application/json;charset=utf-8 ",
                             "app(lication/json",
                             "application/js@n",
                             "text/plain, application/json"}) {
        EXPECT_FALSE(parse(text)) << text;
    }
}

TEST(MediaType, EssenceComparisonIgnoresAsciiCaseOnly) {
    auto media = parse("APPLICATION/Json");
    ASSERT_TRUE(media);
    EXPECT_TRUE(media_type::has_essence(*media, "application", "json"));
    EXPECT_FALSE(media_type::has_essence(*media, "application", "jso"));
    EXPECT_FALSE(media_type::has_essence(*media, "text", "json"));
}

}  // namespace
