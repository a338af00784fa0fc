#pragma once
// Sentences, and joining the piece texts of one dictation into one text.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murel::core {

// Sentences of the text in order, each trimmed of horizontal blanks, none empty. A sentence ends
// after "." "!" "?" or "…" that is followed by white space or ends the text, except after a
// single upper-case letter and "." (initials: "Block A. Floor two" is one sentence).
std::vector<std::string> split_sentences(std::string_view text);

// Joins the pieces (each trimmed of white space, empty ones dropped) with single spaces and
// resolves the ellipses at their boundaries; trailing ellipses go when drop_trailing is set.
std::string join_texts(std::span<const std::string> texts, bool drop_trailing);

// Ellipses (a "…" or two or more full stops) are resolved: before an upper-case letter one
// becomes the end of a sentence, before anything else it disappears, at the end it is kept as
// "..." when keep_trailing is set. Runs of spaces are collapsed and the result trimmed of blanks.
std::string resolve_ellipses(std::string_view text, bool keep_trailing);

// The ellipsis resolution of resolve_ellipses, fed piece by piece in one pass. An ellipsis at the
// end of a piece waits for the next piece, whose first character decides it.
class EllipsisResolver {
public:
    // More characters. With keep_trailing set these are the last ones and a trailing ellipsis is
    // resolved at once; without it the text may go on (see feed_joint).
    void feed(std::u32string_view chars, std::optional<bool> keep_trailing);
    // The single space that joins the next piece, whose first character is `next`.
    void feed_joint(char32_t next);
    // Ends the text: a trailing ellipsis still waiting is kept as "..." or dropped.
    void finish(bool keep_trailing);
    // The resolved text so far (runs of spaces collapsed, trimmed of blanks).
    const std::string& result() const { return out_; }
    // An ellipsis ends the last piece and waits for the next.
    bool pending() const { return pending_; }

private:
    void push(char32_t c);
    void resolve_before(char32_t next);
    void resolve_at_end(bool keep_trailing);

    std::string out_;         // the text written so far, in its final form
    std::u32string tail_;     // blanks after the last character of out_
    char32_t last_ = 0;       // the last character of out_
    std::u32string held_;     // what followed a waiting ellipsis in its piece
    bool pending_ = false;
};

// join_texts built up one piece at a time: appending costs time in the piece's length only, so a
// dictation's context need not be joined again from the start for every phrase.
class TextJoiner {
public:
    void append(std::string_view text);
    // join_texts of every piece appended so far.
    std::string text(bool drop_trailing) const;
    // Pieces appended so far (empty ones included).
    std::size_t count() const { return count_; }

private:
    EllipsisResolver resolver_;
    std::size_t count_ = 0;
    bool started_ = false;
};

}  // namespace murel::core
