#pragma once
// The decoded body of a `start` request.

#include <string>

namespace hub {

struct StartParams {
    std::string path;  // the executable to verify and launch
    std::string arg;   // its one argument, passed unsplit
};

}  // namespace hub
