// The hand-over at quit: a selection lives only as long as its owner, so what this process still
// serves on CLIPBOARD is offered to the desktop's clipboard manager (the freedesktop SAVE_TARGETS
// request to CLIPBOARD_MANAGER), served to it meanwhile, until it answers or the limit passes.
#include "app/insert/clipboard_x11.h"


namespace murel::app::insert::x11 {

namespace {
constexpr std::string_view kTarget = kClipboardTarget;
}  // namespace

HandOver Owner::hand_over_here(std::chrono::milliseconds limit) {
    if (!clipboard_.owning || clipboard_.offer.empty()) return HandOver::NotOwner;
    if (XGetSelectionOwner(display_, manager_) == None) return HandOver::NoManager;
    // The targets to keep, as the save request names them.
    std::vector<long> targets;
    for (const auto& entry : clipboard_.offer) targets.push_back(static_cast<long>(entry.target));
    XChangeProperty(display_, window_, save_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    Time time = server_time();
    saved_by_manager_.reset();
    XConvertSelection(display_, manager_, save_targets_, save_, window_, time);
    XFlush(display_);
    // The manager copies the targets from us meanwhile: keep serving until it answers.
    pump_until(Clock::now() + limit, [&] { return saved_by_manager_.has_value(); });
    if (!saved_by_manager_) return HandOver::NoAnswer;
    return *saved_by_manager_ ? HandOver::Saved : HandOver::Refused;
}

}  // namespace murel::app::insert::x11
