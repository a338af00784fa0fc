#pragma once
// Stand-in for ICU's Locale as the settings use it (the root locale only); see unistr.h.
namespace icu {
class Locale {
public:
    static const Locale& getRoot() {
        static const Locale root;
        return root;
    }
};
}  // namespace icu
