#include "core/postprocessing/joining.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/postprocessing/chars.h"

namespace murel::core {

namespace {

constexpr char32_t ELLIPSIS = U'\u2026';

std::size_t count_base(std::u32string_view chars) {
    std::size_t count = 0;
    for (char32_t c : chars) {
        if (!is_mark(c)) ++count;
    }
    return count;
}

// A "." ends no sentence after a single upper-case letter ("Block A. Floor two").
bool ends_initial(std::u32string_view sentence_before_mark) {
    std::size_t start = sentence_before_mark.size();
    while (start > 0 && !is_white_space(sentence_before_mark[start - 1])) --start;
    std::u32string_view word = sentence_before_mark.substr(start);
    return !word.empty() && count_base(word) == 1 && is_upper_case(word.front());
}

// Whether the character at `at` begins a word of its own (and so stands apart from the word
// before it) rather than attaching to that word like a comma or a closing quote. Opening brackets
// and quotes always begin one. A straight quote, an apostrophe or a sign such as "@", "#", "%" or
// "&" begins one when a letter or digit follows it (a quotation, a tag, a mention); at the end
// of the text or before white space or more punctuation it closes the word before. Commas, full
// stops and the like never begin a word.
bool begins_word(std::u32string_view chars, std::size_t at) {
    const auto c = static_cast<UChar32>(chars[at]);
    const uint32_t mask = U_GET_GC_MASK(c);
    if ((mask & U_GC_P_MASK) == 0 || (mask & (U_GC_PS_MASK | U_GC_PI_MASK)) != 0) return true;
    if ((mask & U_GC_PO_MASK) == 0 || u_hasBinaryProperty(c, UCHAR_TERMINAL_PUNCTUATION)) return false;
    return at + 1 < chars.size() && u_isalnum(static_cast<UChar32>(chars[at + 1]));
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
    const std::u32string chars = decode_chars(text);
    std::vector<std::string> sentences;
    std::u32string current;
    auto close = [&] {
        std::string sentence = encode_chars(trim_blanks(std::u32string_view(current)));
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
        current.clear();
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        current.push_back(c);
        if (!is_sentence_mark(c)) continue;
        bool ends = i + 1 == chars.size() || is_white_space(chars[i + 1]);
        if (ends && c == U'.' && ends_initial(std::u32string_view(current).substr(0, current.size() - 1))) {
            ends = false;
        }
        if (ends) close();
    }
    close();
    return sentences;
}

std::string resolve_ellipses(std::string_view text, bool keep_trailing) {
    EllipsisResolver resolver;
    resolver.feed(decode_chars(text), keep_trailing);
    return resolver.result();
}

std::string join_texts(std::span<const std::string> texts, bool drop_trailing) {
    TextJoiner joiner;
    for (const std::string& text : texts) joiner.append(text);
    return joiner.text(drop_trailing);
}

void TextJoiner::append(std::string_view text) {
    ++count_;
    const std::u32string chars = decode_chars(trim_white_space(text));
    if (chars.empty()) return;
    if (started_) resolver_.feed_joint(chars.front());
    started_ = true;
    resolver_.feed(chars, std::nullopt);
}

std::string TextJoiner::text(bool drop_trailing) const {
    if (!resolver_.pending()) return resolver_.result();
    EllipsisResolver copy = resolver_;
    copy.finish(!drop_trailing);
    return copy.result();
}

// Written text goes straight to `out_` in its final form (runs of spaces collapsed, no leading
// blanks); only the blanks after the last character stay in `tail_`, as a later ellipsis may
// still remove them.
void EllipsisResolver::push(char32_t c) {
    if (is_horizontal_blank(c)) {
        if (!out_.empty()) tail_.push_back(c);
        return;
    }
    bool space = false;
    for (char32_t blank : tail_) {
        if (blank == U' ') {
            space = true;
            continue;
        }
        if (space) out_.push_back(' ');
        space = false;
        append_char(out_, blank);
    }
    if (space) out_.push_back(' ');
    tail_.clear();
    append_char(out_, c);
    last_ = c;
}

void EllipsisResolver::resolve_before(char32_t next) {
    // Before an upper-case letter the ellipsis ends a sentence; before anything else it goes.
    if (!out_.empty() && is_upper_case(next)) {
        tail_.clear();
        if (!is_closing_punctuation(last_)) push(U'.');
    }
}

void EllipsisResolver::resolve_at_end(bool keep_trailing) {
    if (keep_trailing && !out_.empty()) {
        tail_.clear();
        for (int i = 0; i < 3; ++i) push(U'.');
    }
}

void EllipsisResolver::feed(std::u32string_view chars, std::optional<bool> keep_trailing) {
    const std::size_t n = chars.size();
    auto is_dot = [](char32_t c) { return c == U'.' || c == ELLIPSIS; };
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = chars[i];
        std::size_t run_end;
        if (c == ELLIPSIS) {
            run_end = i + 1;
        } else if (c == U'.' && i + 1 < n && is_dot(chars[i + 1])) {
            run_end = i + 2;
        } else {
            push(c);
            ++i;
            continue;
        }
        while (run_end < n && is_dot(chars[run_end])) ++run_end;

        std::size_t next = run_end;
        while (next < n && is_white_space(chars[next])) ++next;
        if (next < n) {
            const bool had_content = !out_.empty();
            resolve_before(chars[next]);
            // Nothing separates the ellipsis from the next word ("3...5", "Wait...What",
            // "Wait...#tag"): a space keeps the words apart (but none goes before a comma or a
            // closing quote).
            if (had_content && next == run_end && begins_word(chars, next)) push(U' ');
        } else if (keep_trailing) {
            resolve_at_end(*keep_trailing);
        } else {
            // The text goes on in a later piece, which decides what the ellipsis becomes.
            pending_ = true;
            for (std::size_t k = run_end; k < n; ++k) held_.push_back(chars[k]);
            return;
        }
        i = run_end;
    }
}

void EllipsisResolver::feed_joint(char32_t next) {
    if (pending_) {
        resolve_before(next);
        pending_ = false;
        for (char32_t c : held_) push(c);
        held_.clear();
    }
    push(U' ');
}

void EllipsisResolver::finish(bool keep_trailing) {
    if (!pending_) return;
    resolve_at_end(keep_trailing);
    pending_ = false;
    for (char32_t c : held_) push(c);
    held_.clear();
}

}  // namespace murel::core
