// SPDX-License-Identifier: MIT
#include "man_page.h"

#include <sstream>

namespace krt::sim {
namespace {

// Text as roff shows it: backslashes and hyphens escaped, lines that begin with a dot or a
// quote protected.
std::string Roff(const std::string &text) {
    std::string out;
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

}  // namespace

std::string ManPage(const std::string &usage, const std::string &help, const std::string &version) {
    // The help's first paragraph describes the program; the rest lists options and notes,
    // laid out for a fixed-width terminal, so it is kept as it is (no filling).
    const std::size_t paragraph = help.find("\n\n");
    const std::string description = help.substr(0, paragraph);
    const std::string options = paragraph == std::string::npos ? "" : help.substr(paragraph + 2);
    std::string synopsis = usage;
    const std::string prefix = "usage: ";
    if (synopsis.compare(0, prefix.size(), prefix) == 0) synopsis = synopsis.substr(prefix.size());
    // Continuation lines were indented under "usage: "; here they follow the name.
    for (std::size_t at = synopsis.find('\n'); at != std::string::npos && at + 1 < synopsis.size();
         at = synopsis.find('\n', at + 1)) {
        const std::size_t text = synopsis.find_first_not_of(' ', at + 1);
        if (text != std::string::npos) synopsis.replace(at + 1, text - at - 1, "        ");
    }
    std::ostringstream man;
    man << ".TH KRT-SIM 1 \"\" \"krt " << Roff(version) << "\" \"User Commands\"\n"
        << ".SH NAME\nkrt\\-sim \\- a simulated fingerprint module on a pseudo\\-terminal\n"
        << ".SH SYNOPSIS\n.nf\n"
        << Roff(synopsis) << ".fi\n"
        << ".SH DESCRIPTION\n"
        << Roff(description) << "\n"
        << ".SH OPTIONS\n.nf\n"
        << Roff(options) << ".fi\n"
        << ".SH \"EXIT STATUS\"\n.nf\n"
        << "0  stopped by SIGINT or SIGTERM, or --help, --version, --man-page\n"
        << "1  the pseudo\\-terminal, the link or the store cannot be used\n"
        << "2  a bad command line\n.fi\n"
        << ".SH \"SEE ALSO\"\n.BR krt (1)\n";
    return man.str();
}

}  // namespace krt::sim
