// SPDX-License-Identifier: MIT
// capture: one finger image from the module into a BMP, PNG or Base64 file, or a window.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "commands.h"
#include "commands/finger.h"
#include "session/manifest.h"
#include "session/progress.h"
#include "system/image_file.h"
#include "system/system.h"

namespace krt::cli {
namespace {

inline constexpr int kBmpHeader = 1078;
// The largest image the tool takes: far above any sensor, far below what an int can count.
inline constexpr long long kMaxImageBytes = 16LL * 1024 * 1024;

enum class Format { kBmp, kPng, kBase64, kNone };

struct CaptureOptions {
    LinkOptions link;
    std::string file;
    int colour = -1;  // the pseudo-colour map, -1 for grey
    bool show = false;
    int showSeconds = 0;
    int timeout = 20;
};

std::string Lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Format FormatOf(const std::string &file) {
    if (file.empty()) return Format::kNone;
    const std::string ext = Lower(std::filesystem::path(file).extension().string());
    if (ext == ".bmp") return Format::kBmp;
    if (ext == ".png") return Format::kPng;
    if (ext == ".b64") return Format::kBase64;
    return Format::kNone;
}

bool FileError(Outcome &out, const std::string &file, const std::string &reason) {
    out.status = kExitFile;
    out.message = Sub(L("cannot write {0}: {1}", "无法写入 {0}：{1}"), {file, reason});
    return false;
}

// A private directory for the files the library and the PNG encoder write by name, removed
// with everything in it when the object goes. Only whole files leave it, for the target.
class Scratch {
public:
    bool Make(std::string &error) {
        std::error_code ec;
        const std::string temp = std::filesystem::temp_directory_path(ec).string();
        return sys::MakeTemporaryDirectory(ec ? std::string(".") : temp, "krt-capture-", path_,
                                           error);
    }
    ~Scratch() {
        if (!path_.empty()) sys::RemoveTree(path_);
    }
    std::string File(const std::string &name) const { return JoinPath(path_, name); }

private:
    std::string path_;
};

// The bytes of the grey BMP file of an image, through the library, optionally turned into a
// pseudo-colour one.
bool BmpBytes(const Scratch &scratch, int colour, const std::vector<unsigned char> &image,
              std::vector<unsigned char> &bytes, std::string &error) {
    const std::string grey = scratch.File("grey.bmp");
    if (const int r = KRTImgData2BMP(image.data(), grey.c_str()); r != KRT_OK) {
        error = ResultText(r);
        return false;
    }
    if (colour < 0) return sys::ReadWholeFile(grey, bytes, error);
    const std::string coloured = scratch.File("colour.bmp");
    if (const int r = KRTColorBMP(coloured.c_str(), grey.c_str(), colour); r != KRT_OK) {
        error =
            Sub(L("colour conversion failed ({0})", "伪彩色转换失败（{0}）"), {std::to_string(r)});
        return false;
    }
    return sys::ReadWholeFile(coloured, bytes, error);
}

// The bytes of the file FILE names: a BMP, a PNG, or the Base64 text of the grey BMP file, so
// that the text decodes to a file any viewer opens.
bool FileBytes(const CaptureOptions &o, Format format, const std::vector<unsigned char> &image,
               int width, int height, std::vector<unsigned char> &bytes, std::string &error) {
    Scratch scratch;
    if (!scratch.Make(error)) return false;
    if (format == Format::kPng) {
        const std::string png = scratch.File("image.png");
        return WriteGreyPng(png, image.data(), width, height, error) &&
               sys::ReadWholeFile(png, bytes, error);
    }
    if (format == Format::kBmp) return BmpBytes(scratch, o.colour, image, bytes, error);
    std::vector<unsigned char> bmp;
    if (!BmpBytes(scratch, -1, image, bmp, error)) return false;
    if (bmp.size() != static_cast<std::size_t>(kBmpHeader + width * height)) {
        error = L("the BMP file has an unexpected size", "BMP 文件大小不符");
        return false;
    }
    std::vector<char> text(4 * ((bmp.size() + 2) / 3) + 2);
    const int n = KRTByteTOBase64(bmp.data(), static_cast<int>(bmp.size()), text.data());
    bytes.assign(text.begin(), text.begin() + n);
    bytes.push_back('\n');
    return true;
}

Outcome RunCapture(const Globals &g, const CaptureOptions &o) {
    Outcome out;
    out.json.Add("command", "capture");
    const Format format = FormatOf(o.file);
    out.status = kExitUsage;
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
    const long long bytes = static_cast<long long>(width) * height;
    if (width <= 0 || height <= 0 || bytes > kMaxImageBytes) {
        out.message = L("the library's image size is unusable", "库的图像尺寸不可用");
        return out;
    }
    // Before the user is asked for a finger: can the file be written, the window shown?
    std::string error;
    if (!o.file.empty() && !sys::CheckWritable(o.file, error)) {
        FileError(out, o.file, error);
        return out;
    }
    if (o.show && !CanShow(error)) {
        out.status = kExitUsage;
        out.message = Sub(L("cannot show the image: {0}", "无法显示图像：{0}"), {error});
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
    s.Close();
    if (format != Format::kNone) {
        std::vector<unsigned char> fileBytes;
        if (!FileBytes(o, format, image, width, height, fileBytes, error) ||
            !sys::WriteFileAtomically(o.file, fileBytes.data(), fileBytes.size(), error)) {
            FileError(out, o.file, error);
            return out;
        }
    }
    out.json.Add("width", width).Add("height", height);
    if (!o.file.empty()) out.json.Add("file", o.file);
    out.status = kExitOk;
    out.message = o.file.empty()
                      ? std::string(L("image captured", "已采集图像"))
                      : Sub(L("image {0} x {1} written to {2}", "{0} x {1} 图像已写入 {2}"),
                            {std::to_string(width), std::to_string(height), o.file});
    if (o.show) {
        if (!ShowImage(image.data(), width, height, o.showSeconds, error)) {
            out.status = kExitUsage;
            out.message = Sub(L("cannot show the image: {0}", "无法显示图像：{0}"), {error});
        }
    }
    return out;
}

}  // namespace

void AddCapture(CLI::App &app, const Globals &globals, Action &action) {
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
