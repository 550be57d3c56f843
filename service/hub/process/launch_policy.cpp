#include "service/hub/process/launch_policy.h"

#include "service/hub/process/best_fit.h"
#include "service/hub/process/program_folders.h"
#include "win/path.h"
#include "win/utf.h"

namespace service::hub::process {
namespace {

// The refusal of a program image named as a batch script (its first bytes
// are "MZ" and its final path ends in .bat or .cmd).
StartStatus image_named_as_script(const VerifiedTarget& target) {
    if (target.kind != TargetKind::ImageNamedAsScript) return std::nullopt;
    const std::wstring plain = win::without_long_path_prefix(target.final_path);
    const std::wstring extension = plain.substr(plain.size() - 4);
    return refusal("The program " + win::utf8(plain) +
                   " is not started: it is a program image (its first bytes are MZ), but its "
                   "name ends in " +
                   win::utf8(extension) +
                   ", which would make the system run it as a batch script. Give it a name that ends in .exe.");
}

}  // namespace

StartStatus launch_refusal(const StartRequest& request, VerifiedTarget& target) {
    if (auto refused = untrusted_folder_refusal(target)) return refused;
    if (auto refused = image_named_as_script(target)) return refused;
    return best_fit_refusal(request, GetACP());
}

}  // namespace service::hub::process
