/*
 * Turns a read error into a lower-case phrase; only NoAccess, Failed and TooLarge add the stored
 * system text or byte limit to the fixed wording.
 */
#include "app/store/small_file.h"

#include <fmt/format.h>

namespace murel::app {

std::string FileReadError::display() const {
    switch (kind_) {
        case Kind::Missing: return "the file does not exist";
        case Kind::NoAccess: return fmt::format("the file cannot be opened: {}", text_);
        case Kind::Folder: return "a folder stands where the file should be";
        case Kind::NotRegular: return "not a regular file (a device, a pipe or a socket)";
        case Kind::Link: return "the file is a link, which is not followed here";
        case Kind::TooLarge: return fmt::format("the file is larger than {} bytes", limit_);
        case Kind::Failed: return fmt::format("the file cannot be read: {}", text_);
    }
    // Reached only for a kind_ outside the listed enumerators.
    return "the file cannot be read";
}

}  // namespace murel::app
