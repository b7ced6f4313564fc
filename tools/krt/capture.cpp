// SPDX-License-Identifier: MIT
// capture: one finger image from the module into a BMP, PNG or Base64 file, or a window.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "commands.h"
#include "finger.h"
#include "image_file.h"
#include "progress.h"
#include "system.h"

namespace krt::cli {
namespace {

// Takes one finger image and writes it in the format that the file's extension selects, shows it,
// or does both. AddCapture binds the options and hands over an action, and RunCapture does the
// work when that action runs. It checks the options and the library's image size before it opens
// the module, uploads the pixels into memory, and closes the session before it writes or shows
// them. The writers put status and message into the Outcome when they fail, and RunCapture returns
// it as it is.
inline constexpr int kBmpHeader = 1078;
// The largest image the tool takes: far above any sensor, far below what an int can count.
inline constexpr long long kMaxImageBytes = 16LL * 1024 * 1024;

enum class Format { kBmp, kPng, kBase64, kNone };

struct CaptureOptions {
    LinkOptions link;
    std::string file;
    // The option accepts only 0 to 2, so -1 can only mean that no colour was asked for.
    int colour = -1;  // the pseudo-colour map, -1 for grey
    bool show = false;
    int showSeconds = 0;
    int timeout = 20;
};

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, which non-ASCII bytes give where
    // char is signed; hence the cast.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Format FormatOf(const std::string &file) {
    if (file.empty()) return Format::kNone;
    // Scan.PNG counts as .png, but a name that is only ".bmp" has no extension for std::filesystem
    // and gives kNone.
    const std::string ext = Lower(std::filesystem::path(file).extension().string());
    if (ext == ".bmp") return Format::kBmp;
    if (ext == ".png") return Format::kPng;
    if (ext == ".b64") return Format::kBase64;
    return Format::kNone;
}

// The result is always false, so that a writer can end with `ok || FileError(...)`.
bool FileError(Outcome &out, const std::string &file, const std::string &reason) {
    out.status = kExitFile;
    out.message = Sub(L("cannot write {0}: {1}", "无法写入 {0}：{1}"), {file, reason});
    return false;
}

// The grey BMP through the library, optionally turned into a pseudo-colour one.
bool WriteBmp(const CaptureOptions &o, const std::vector<unsigned char> &image, Outcome &out) {
    if (o.colour < 0) {
        const int r = KRTImgData2BMP(image.data(), o.file.c_str());
        return r == KRT_OK || FileError(out, o.file, ResultText(r));
    }
    const std::string grey = o.file + ".grey.tmp";
    if (const int r = KRTImgData2BMP(image.data(), grey.c_str()); r != KRT_OK)
        return FileError(out, grey, ResultText(r));
    const int r = KRTColorBMP(o.file.c_str(), grey.c_str(), o.colour);
    // The error_code form does not throw, so a temporary file that cannot be removed does not
    // spoil a good conversion.
    std::error_code ignored;
    std::filesystem::remove(grey, ignored);
    return r == KRT_OK ||
           FileError(out, o.file,
                     Sub(L("colour conversion failed ({0})", "伪彩色转换失败（{0}）"),
                         {std::to_string(r)}));
}

// Base64 of the grey BMP file, so that the text decodes to a file any viewer opens.
bool WriteBase64(const CaptureOptions &o, const std::vector<unsigned char> &image, int width,
                 int height, Outcome &out) {
    const std::string grey = o.file + ".bmp.tmp";
    if (const int r = KRTImgData2BMP(image.data(), grey.c_str()); r != KRT_OK)
        return FileError(out, grey, ResultText(r));
    // RunCapture has limited width * height to 16777216, so the sum fits an int. An image of 256 x
    // 288 needs 1078 + 73728 = 74806 bytes.
    std::vector<unsigned char> bmp(static_cast<std::size_t>(kBmpHeader + width * height));
    const int r = KRTReadFile(bmp.data(), static_cast<int>(bmp.size()), grey.c_str());
    std::error_code ignored;
    std::filesystem::remove(grey, ignored);
    if (r != KRT_OK) return FileError(out, grey, ResultText(r));
    // Four characters for every three bytes begun, and two to spare: 74806 bytes need 4 * 24936 =
    // 99744 characters. The newline goes in at index n, which is why n + 1 bytes are written.
    std::vector<char> text(4 * ((bmp.size() + 2) / 3) + 2);
    const int n = KRTByteTOBase64(bmp.data(), static_cast<int>(bmp.size()), text.data());
    text[static_cast<std::size_t>(n)] = '\n';
    const int w =
        KRTWriteFile(reinterpret_cast<const unsigned char *>(text.data()), n + 1, o.file.c_str());
    return w == KRT_OK || FileError(out, o.file, ResultText(w));
}

Outcome RunCapture(const Globals &g, const CaptureOptions &o) {
    Outcome out;
    out.json.Add("command", "capture");
    const Format format = FormatOf(o.file);
    // Set ahead of the checks below, so that each of them only has to add its message.
    out.status = kExitUsage;
    // An empty name is accepted only with --show. A name such as scan.jpg is refused even then,
    // instead of being left unwritten without a word.
    if (format == Format::kNone && !(o.file.empty() && o.show)) {
        out.message =
            L("FILE must end in .bmp, .png or .b64", "FILE 的扩展名应为 .bmp、.png 或 .b64");
        return out;
    }
    if (o.colour >= 0 && format != Format::kBmp) {
        out.message = L("--colour writes a BMP file only", "--colour 只能写 BMP 文件");
        return out;
    }
    int width = 0;
    int height = 0;
    KRTGetIMGLen(&width, &height);
    // Widened before the multiplication, so that the limit is tested against the true product and
    // not one that overflowed an int.
    const long long bytes = static_cast<long long>(width) * height;
    if (width <= 0 || height <= 0 || bytes > kMaxImageBytes) {
        out.message = L("the library's image size is unusable", "库的图像尺寸不可用");
        return out;
    }
    Session s;
    if (!s.Open(o.link, out)) return out;
    if (!CaptureFinger(s, g, L("Place your finger on the sensor.", "请将手指放在传感器上。"),
                       o.timeout * 1000, out))
        return out;
    std::vector<unsigned char> image(static_cast<std::size_t>(bytes));
    int size = 0;
    {
        Progress progress(L("image", "图像"), g.quiet);
        if (const int r = KRTUpImage(s.handle(), s.address(), image.data(), &size); r != KRT_OK) {
            Fail(out, r, L("cannot upload the image", "无法上传图像"));
            return out;
        }
    }
    // The pixels are in memory by now, so the module is not held while a window stays open.
    s.Close();
    bool written = true;
    if (format == Format::kBmp) written = WriteBmp(o, image, out);
    if (format == Format::kPng) {
        std::string error;
        written = WriteGreyPng(o.file, image.data(), width, height, error) ||
                  FileError(out, o.file, error);
    }
    if (format == Format::kBase64) written = WriteBase64(o, image, width, height, out);
    if (!written) return out;
    out.json.Add("width", width).Add("height", height);
    if (!o.file.empty()) out.json.Add("file", o.file);
    out.status = kExitOk;
    out.message = o.file.empty()
                      ? std::string(L("image captured", "已采集图像"))
                      : Sub(L("image {0} x {1} written to {2}", "{0} x {1} 图像已写入 {2}"),
                            {std::to_string(width), std::to_string(height), o.file});
    if (o.show) {
        std::string error;
        if (!ShowImage(image.data(), width, height, o.showSeconds, error)) {
            // A named file has already been written at this point; only the status and the message
            // change.
            out.status = kExitRefused;
            out.message = Sub(L("cannot show the image: {0}", "无法显示图像：{0}"), {error});
        }
    }
    return out;
}

}  // namespace

void AddCapture(CLI::App &app, const Globals &globals, Action &action) {
    // CLI11 fills the options during parsing, after this function has returned, so the callback
    // and the action share ownership of them. `globals` and `action` are captured by reference and
    // must live at least as long as they are used.
    auto o = std::make_shared<CaptureOptions>();
    CLI::App *c = app.add_subcommand(
        "capture",
        "capture a finger image into FILE.bmp, FILE.png or FILE.b64 (Base64 of the BMP)");
    c->add_option("FILE", o->file, "the image file; its extension chooses the format");
    c->add_option("--colour,--color", o->colour,
                  "write a pseudo-colour BMP with colour map 0, 1 or 2")
        ->check(CLI::Range(0, 2));
    c->add_flag("--show", o->show, "also show the image in a window");
    c->add_option("--show-seconds", o->showSeconds,
                  "close the window after this many seconds (0: when closed by the user)")
        ->check(CLI::NonNegativeNumber);
    c->add_option("--timeout", o->timeout, "seconds to wait for the finger")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    o->link.AddTo(*c);
    c->callback(
        [&action, &globals, o] { action = [&globals, o] { return RunCapture(globals, *o); }; });
}

}  // namespace krt::cli
