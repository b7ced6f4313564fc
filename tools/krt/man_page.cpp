// SPDX-License-Identifier: MIT
#include "man_page.h"

#include <CLI/CLI.hpp>

#include <sstream>

#include "session/exit_codes.h"

namespace krt::cli {
namespace {

// Text as roff shows it: backslashes doubled, lines that begin with a dot or quote escaped.
std::string Roff(const std::string &text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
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

std::string ManPage(CLI::App &app) {
    std::ostringstream man;
    man << ".TH KRT 1 \"\" \"krt\" \"User Commands\"\n"
        << ".SH NAME\nkrt \\- " << Roff(app.get_description().substr(5)) << "\n"
        << ".SH SYNOPSIS\n.B krt\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n"
        << ".SH DESCRIPTION\n"
        << Roff(app.get_description()) << "\n"
        << ".SH COMMANDS\n";
    for (CLI::App *sub : app.get_subcommands({})) {
        // The formatter prints the description; the footer (environment, exit statuses) has
        // sections of its own below.
        sub->footer("");
        man << ".SS " << sub->get_name() << "\n.nf\n" << Roff(sub->help()) << ".fi\n";
    }
    man << ".SH ENVIRONMENT\n.TP\n.B KRT_PORT\nthe serial port, as --port\n.TP\n.B KRT_BAUD\n"
        << "the baud rate, as --baud\n.TP\n.B KRT_PASSWORD\nthe module password, as --password\n"
        << ".TP\n.B LC_ALL, LC_MESSAGES, LANG\n"
        << "the first that is set chooses the language: zh_CN gives Chinese messages\n"
        << ".SH \"EXIT STATUS\"\n.nf\n"
        << Roff(std::string(kExitStatusText).substr(13)) << "\n.fi\n";
    return man.str();
}

}  // namespace krt::cli
