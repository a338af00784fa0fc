#pragma once
// Sentences, and joining the piece texts of one dictation into one text.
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

}  // namespace murel::core
