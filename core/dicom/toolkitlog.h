// The toolkit's log lines in the output of the programs that read a
// patient's file with it (pixscrub, and the tools of a transcode), without
// the values of the file that they may quote. The toolkit's libraries log
// what they meet in a file, and some of their messages carry its values:
// "invalid value for 'PhotometricInterpretation' (<the value>)", a
// character set term in quotes, a condition text after a colon. These
// programs' output reaches the cloud when they fail, so every message of a
// toolkit logger passes through valueFreeToolkitText; a program's own
// messages, which never quote a value, are printed as they are.
#pragma once

#include <string>

// text with every part that may be a value of the file left out ("..."):
//  - what stands in quotes ('...' or "..."), brackets or parentheses, from
//    the opening mark to the last closing mark of its kind in the text (a
//    value may hold closing marks; what it opens inside is left out to its
//    own last closing mark too), unless it is a tag ("gggg,eeee") or a
//    number of at most five digits, or one written "0x..." (an attribute's
//    name that the toolkit quotes goes too: a quoted word may as well be a
//    value, and a longer number a date or an ID). So a tag or a number
//    stays only when no closing mark of its kind follows it: "(0028,0004)
//    ... (12)" becomes "(...)", as a value may read just so;
//  - everything after a ": " that does not end a one-word lead without
//    quotes or brackets (the "DcmItem: " of a class's message stays; a
//    condition text or a value after a later colon goes);
//  - the word after a "=" (an offset, a parameter), up to a blank, a comma,
//    a semicolon or an opening mark, unless it is such a number;
//  - an opening quote or bracket that does not close takes the rest.
// Line breaks and other control characters become blanks.
std::string valueFreeToolkitText(const std::string &text);

// Makes every appender of the root logger print "<level letter>: <message>"
// with the messages of every logger but the one named ownLogger (when
// given) passed through valueFreeToolkitText. Called once the logger is
// configured.
void installValueFreeToolkitLog(const char *ownLogger = nullptr);
