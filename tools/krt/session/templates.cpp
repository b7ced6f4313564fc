// SPDX-License-Identifier: MIT
#include "session/templates.h"

#include <algorithm>
#include <filesystem>

namespace krt::cli {

bool HasPage(const std::vector<int> &pages, int page) {
    return std::find(pages.begin(), pages.end(), page) != pages.end();
}

int TemplateLength() {
    int length = 0;
    KRTGetCharLen(&length);
    return length;
}

bool Upload(Session &s, int page, int buffer, std::vector<unsigned char> &data, Outcome &out) {
    const std::string p = std::to_string(page);
    if (const int r = KRTLoadChar(s.handle(), s.address(), buffer, page); r != KRT_OK)
        return Fail(out, r, Sub(L("cannot load page {0}", "无法读取页 {0}"), {p}));
    const int length = TemplateLength();
    if (length < 1 || length > kMaxTemplateBytes) {
        out.status = kExitUsage;
        out.message = L("the template length is unusable", "模板长度不可用");
        return false;
    }
    data.assign(static_cast<std::size_t>(length), 0);
    int received = 0;
    if (const int r = KRTUpChar(s.handle(), s.address(), buffer, data.data(), &received);
        r != KRT_OK)
        return Fail(out, r, Sub(L("cannot upload page {0}", "无法上传页 {0}"), {p}));
    if (received > 0 && received < length) data.resize(static_cast<std::size_t>(received));
    return true;
}

bool Download(Session &s, int page, const std::vector<unsigned char> &data, Outcome &out) {
    const std::string p = std::to_string(page);
    if (const int r =
            KRTDownChar(s.handle(), s.address(), 1, data.data(), static_cast<int>(data.size()));
        r != KRT_OK)
        return Fail(out, r, Sub(L("cannot download page {0}", "无法下载页 {0}"), {p}));
    if (const int r = KRTStoreChar(s.handle(), s.address(), 1, page); r != KRT_OK)
        return Fail(out, r, Sub(L("cannot store page {0}", "无法存入页 {0}"), {p}));
    std::vector<unsigned char> back;
    if (!Upload(s, page, 2, back, out)) return false;
    if (back != data) {
        out.status = kExitRefused;
        out.message = Sub(L("page {0} reads back different from what was written",
                            "页 {0} 读回的内容与写入的不同"),
                          {p});
        return false;
    }
    return true;
}

bool ReadTemplateFile(const std::string &directory, const ManifestEntry &entry,
                      std::vector<unsigned char> &data, Outcome &out) {
    const std::string path = JoinPath(directory, entry.file);
    std::error_code sizeError;
    const auto fileSize = std::filesystem::file_size(path, sizeError);
    data.assign(static_cast<std::size_t>(entry.size), 0);
    if (sizeError || fileSize != static_cast<std::uintmax_t>(entry.size) ||
        KRTReadFile(data.data(), entry.size, path.c_str()) != KRT_OK ||
        Crc32(data.data(), data.size()) != entry.crc) {
        out.status = kExitFile;
        out.message = Sub(L("{0} is missing, or its size or checksum differs from the manifest",
                            "{0} 不存在，或其大小或校验和与清单不符"),
                          {path});
        return false;
    }
    return true;
}

}  // namespace krt::cli
