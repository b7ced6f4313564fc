// SPDX-License-Identifier: MIT
/**
 * @file krt.hpp
 * @brief The C++ interface of krt.
 *
 * krt.hpp - the C++ interface of krt, header-only, over the functions of krt.h (C++17 or
 * later).
 *
 * - krt::Module owns one module handle: it closes it when it goes out of scope, and it can be
 *   moved but not copied.
 * - Every call returns a std::error_code of the krt::category(): its value is the library's
 *   result code (0 success, 1 to 255 the module's confirmation code, negative the library's
 *   codes) and its message() the English text of that code, whatever the system's language.
 *   Nothing here throws, except std::bad_alloc where a message text is built as a string.
 * - Buffers are checked against the sizes the library will write or read before the call is
 *   made: a buffer that is too small gives krt::errc::parameter and nothing is sent. With
 *   C++20 the transfers take std::span; every one has a pointer and size form as well.
 * - The process-wide settings of the library (template length, image size, open password,
 *   COM port names, progress callback) are free functions: they are shared by every Module.
 *   Like the C functions, none of this is safe to call from two threads at once.
 * - Module::cancel() may be called from any thread (and, on POSIX, a signal handler) while
 *   another thread's call runs on the module: that call then gives krt::errc::cancelled.
 */
#ifndef KRT_HPP
#define KRT_HPP

#if !(__cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))
#error "krt.hpp needs C++17 or later; older C++ can use krt.h"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
#include <span>
/** 1 when the transfers also take std::span (C++20 and later), else 0. */
#define KRT_HPP_HAS_SPAN 1
#else
#define KRT_HPP_HAS_SPAN 0
#endif

#include "krt.h"

/** The C++ interface of the library. */
namespace krt {

/** The library's own result codes, as an enumeration usable with std::error_code. */
enum class errc : int {
    ok = KRT_OK,                             /**< success */
    send = KRT_ERR_SEND,                     /**< sending failed, or a link open failed */
    receive = KRT_ERR_RECEIVE,               /**< no acceptable reply within the wait */
    reply = KRT_ERR_REPLY,                   /**< the reply is not the expected packet */
    parameter = KRT_ERR_PARAMETER,           /**< a parameter check failed; nothing sent */
    security_level = KRT_ERR_SECURITY_LEVEL, /**< has a text only */
    file_create = KRT_ERR_FILE_CREATE,       /**< a file cannot be created */
    file_open = KRT_ERR_FILE_OPEN,           /**< a file cannot be opened for reading */
    file_size = KRT_ERR_FILE_SIZE,           /**< fewer bytes written or read than required */
    memory = KRT_ERR_MEMORY,                 /**< has a text only */
    cancelled = KRT_ERR_CANCELLED,           /**< KRTCancel ended the call */
    no_finger = 2,                           /**< the module saw no finger on the sensor */
    no_match = 8,                            /**< the two fingerprints do not match */
    not_found = 9                            /**< the search found no template */
};

namespace detail {

/* The English texts of KRTErr2Str, byte for byte (240 carries the bytes A3 AC of a full-width
 * comma in code page 936, as the library's own text does). */
inline const char *EnglishText(int code) noexcept {
    switch (code) {
        // clang-format off
        case -10: return "Operation cancelled";
        case -9: return "Allocate memory error";
        case -8: return "Invalid file size";
        case -7: return "Specified file is not exisit";
        case -6: return "Create specified file error";
        case -5: return "Invalid security level";
        case -4: return "Buffer ID outside or Invalid flash templet ID";
        case -3: return "check sum value error";
        case -2: return "Receive package error";
        case -1: return "Send package error";
        case 0: return "Execute success";
        case 1: return "Receive package error";
        case 2: return "There is no finger on the sensor";
        case 3: return "Enroll finger print image error";
        case 4: return "Too thin fingerprint";
        case 5: return "Too faint fingerprint";
        case 6: return "Too disorderly fingerprint";
        case 7: return "Too little fingerprint character point ";
        case 8: return "No matching fingerprint";
        case 9: return "No fingerprint searched";
        case 10: return "Combine character error";
        case 11: return "Address number is out of fingerprint range";
        case 12: return "Read templet from fingerprint library error";
        case 13: return "Upload character failed";
        case 14: return "Module can't receive succedent package";
        case 15: return "Upload image failed";
        case 16: return "Delete templet failed ";
        case 17: return "Clear fingerprint failed";
        case 18: return "Can't go into dormancy";
        case 19: return "Password error";
        case 20: return "Reset system error";
        case 21: return "Invalid fingerprint image";
        case 22: return "Update online failed";
        case 23: return "Must move finger!";
        case 24: return "Indicate that read or write Flash error";
        case 25: return "Undefined error";
        case 26: return "Invalid register number";
        case 27: return "Number of set register content error";
        case 28: return "Specify notepad page error ";
        case 29: return "Operate port error";
        case 30: return "Enroll automatically error";
        case 31: return "Fingerprint library is full";
        case 240: return "Have packet instruction later\xA3\xACmake a response by 0xf0 after receive correctlly";
        case 241: return "Have packet instruction later,make a response by 0xf1 ";
        case 242: return "Check sum value error when burning internal flash";
        case 243: return "Packet identifier error when burning internal flash";
        case 244: return "Packet size error when burning internal flash";
        case 245: return "Too long code size when burning internal flash";
        case 246: return "Burn flash failed when burning internal flash";
        // clang-format on
        default:
            return "Unknown error";
    }
}

class Category final : public std::error_category {
public:
    const char *name() const noexcept override { return "krt"; }
    std::string message(int code) const override { return EnglishText(code); }
};

}  // namespace detail

/**
 * The error category of every krt result: name "krt", messages the English result texts.
 * @return the one category object of the program.
 */
inline const std::error_category &category() noexcept {
    // Made once and never destroyed, like the standard library's own categories: an
    // error_code may still be asked for its message while static objects are destroyed.
    alignas(detail::Category) static unsigned char storage[sizeof(detail::Category)];
    static const detail::Category *const instance = new (storage) detail::Category();
    return *instance;
}

/**
 * A library result as a std::error_code of krt::category().
 * @param result  any result code of a krt.h function.
 * @return the code; it is false (no error) for 0 alone.
 */
inline std::error_code make_error_code(int result) noexcept {
    return std::error_code(result, category());
}

/**
 * The library's own codes as std::error_code, so that `ec == krt::errc::receive` reads.
 * @param code  one of the codes.
 * @return the code in krt::category().
 */
inline std::error_code make_error_code(errc code) noexcept {
    return make_error_code(static_cast<int>(code));
}

/**
 * The English text of a result code, whatever the system's language.
 * @param result  any result code.
 * @return the text; "Unknown error" for a code without one.
 */
inline const char *error_text(int result) noexcept {
    return detail::EnglishText(result);
}

/** The address modules come with, and the one the open uses; the default of every Module. */
inline constexpr std::uint32_t kDefaultAddress = 0xFFFFFFFFu;

/** The size of a notepad page and of an index-table block, in bytes. */
inline constexpr std::size_t kPageBytes = 32;

/** The size of the module's information page, in bytes. */
inline constexpr std::size_t kInfPageBytes = 512;

/** How to reach a module: the parameters of KRTOpenDeviceEx. */
struct OpenOptions {
    DeviceType type = DEVICE_COM; /**< the link */
    int comPort = 1;              /**< DEVICE_COM: 1..16 for COM1..COM16 */
    int baudMultiplier = 12;      /**< DEVICE_COM: baud in units of 9600 (12: 115200) */
    int packetSizeCode = 2;       /**< 0..3: data packets of 32, 64, 128 or 256 bytes */
    int deviceIndex = 0;          /**< DEVICE_USB, DEVICE_UDISK: which module, from 0 */
};

/** What a search found. */
struct SearchResult {
    int page = 0;  /**< the library page of the template found */
    int score = 0; /**< the adjusted score, 20..100 after a successful search, else 0 */
};

/** The process-wide image geometry in pixels. */
struct ImageSize {
    int width = 0;  /**< pixels in a row */
    int height = 0; /**< rows */
    /** @return width * height, the bytes of one image (0 for a geometry that is negative). */
    std::size_t bytes() const noexcept {
        if (width <= 0 || height <= 0) return 0;
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
};

/** The operating system's error of the calling thread's last failed system call. */
struct OsError {
    int code = 0;     /**< errno or GetLastError(); 0 when none failed yet */
    std::string text; /**< the system's text for it */
};

/* ---- Process-wide settings ---- */

/**
 * Sets the template byte count that KRTUpChar and KRTDownChar move (default 512).
 * @param length  bytes.
 */
inline void set_char_length(int length) noexcept {
    (void)KRTSetCharLen(length);
}

/** @return the template byte count. */
inline int char_length() noexcept {
    int length = 0;
    (void)KRTGetCharLen(&length);
    return length;
}

/**
 * Sets the image geometry of every image buffer (default 256 x 288).
 * @param size  the geometry.
 */
inline void set_image_size(ImageSize size) noexcept {
    (void)KRTSetIMGLen(size.width, size.height);
}

/** @return the image geometry. */
inline ImageSize image_size() noexcept {
    ImageSize size;
    (void)KRTGetIMGLen(&size.width, &size.height);
    return size;
}

/**
 * Sets the password that every open verifies (default 00 00 00 00).
 * @param password  4 bytes, sent in this order.
 */
inline void set_open_password(const std::array<std::uint8_t, 4> &password) noexcept {
    (void)KRTSetOpenPassword(password.data());
}

/**
 * Maps a COM port number to a device path (see KRTSetComPortName).
 * @param comPort  1..16.
 * @param path     the path; null restores the default.
 * @return errc::parameter for a port outside 1..16 or a path too long, else success.
 */
inline std::error_code set_com_port_name(int comPort, const char *path) noexcept {
    return make_error_code(KRTSetComPortName(comPort, path));
}

/**
 * Names the X display that KRTShowFingerData paints on (see
 * KRTSetDisplayName); Windows: no effect.
 * @param name  the display name; null (or empty) for the one DISPLAY names.
 * @return errc::parameter for a name too long, else success.
 */
inline std::error_code set_display_name(const char *name) noexcept {
    return make_error_code(KRTSetDisplayName(name));
}

/**
 * Sets the progress callback of the transfers; null turns it off.
 * @param callback  called as a transfer moves.
 * @param context   handed to the callback.
 */
inline void set_progress_callback(KRTProgressCallback callback, void *context) noexcept {
    (void)KRTSetProgressCallback(callback, context);
}

/** @return the version of the library that is loaded, major * 10000 + minor * 100 + patch. */
inline int library_version() noexcept {
    return KRTGetVersion();
}

/** @return the calling thread's last operating-system error inside the library. */
inline OsError last_os_error() {
    char text[256];
    OsError error;
    error.code = KRTGetLastOsError(text, static_cast<int>(sizeof text));
    error.text = text;
    return error;
}

/* ---- The module ---- */

/**
 * One open module. Owns its handle: the destructor closes it. Move-only. Every command goes
 * to address(), kDefaultAddress unless set_address() changed it. A default-constructed
 * Module is closed: its commands give errc::send (as the library gives for no handle).
 */
class Module {
public:
    /** A closed module. */
    Module() noexcept = default;

    /**
     * Takes ownership of a handle that KRTOpenDeviceEx returned.
     * @param handle  the handle, or null.
     */
    explicit Module(DeviceHandle *handle) noexcept : handle_(handle) {}

    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    /** Takes the other's handle; the other is left closed. @param other the source. */
    Module(Module &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), address_(other.address_) {}

    /**
     * Closes this module, then takes the other's handle.
     * @param other  the source, left closed.
     * @return this module.
     */
    Module &operator=(Module &&other) noexcept {
        if (this != &other) {
            (void)close();
            handle_ = std::exchange(other.handle_, nullptr);
            address_ = other.address_;
        }
        return *this;
    }

    ~Module() { (void)close(); }

    /**
     * Opens a module (closing the one held first).
     * @param options  the link and its settings.
     * @return success, or the open's result (see KRTOpenDeviceEx). A failed open holds no
     *         handle: what the library left open is closed here.
     */
    std::error_code open(const OpenOptions &options) noexcept {
        (void)close();
        DeviceHandle *handle = nullptr;
        const int result =
            KRTOpenDeviceEx(&handle, options.type, options.comPort, options.baudMultiplier,
                            options.packetSizeCode, options.deviceIndex);
        if (result != KRT_OK) {
            if (handle != nullptr) (void)KRTCloseDeviceEx(handle);
            return make_error_code(result);
        }
        handle_ = handle;
        return {};
    }

    /**
     * Closes the handle, if one is held.
     * @return success, or KRTCloseDeviceEx's -1 for a record of unknown type.
     */
    std::error_code close() noexcept {
        DeviceHandle *handle = std::exchange(handle_, nullptr);
        if (handle == nullptr) return {};
        const int result = KRTCloseDeviceEx(handle);
        return make_error_code(result == 1 ? KRT_OK : result);
    }

    /** @return whether a handle is held. */
    bool is_open() const noexcept { return handle_ != nullptr; }
    /** @return whether a handle is held. */
    explicit operator bool() const noexcept { return is_open(); }
    /** @return the handle, still owned by this module (for the functions of krt.h). */
    DeviceHandle *get() const noexcept { return handle_; }
    /** @return the handle, now owned by the caller; this module is left closed. */
    DeviceHandle *release() noexcept { return std::exchange(handle_, nullptr); }

    /** @return the module address the commands go to. */
    std::uint32_t address() const noexcept { return address_; }
    /** Sets the module address of later commands. @param address the 32-bit address. */
    void set_address(std::uint32_t address) noexcept { address_ = address; }

    /* -- capture, enrolment and matching -- */

    /** @return KRTGetImage's result (errc::no_finger: no finger on the sensor). */
    std::error_code get_image() noexcept { return Result(KRTGetImage(handle_, address_)); }

    /** @param bufferId the feature buffer, 1 or more. @return KRTGenChar's result. */
    std::error_code gen_char(int bufferId) noexcept {
        return Result(KRTGenChar(handle_, address_, bufferId));
    }

    /**
     * Matches feature buffers 1 and 2.
     * @param[out] score  the module's raw score whenever a reply arrived.
     * @return KRTMatch's result (errc::no_match: they differ).
     */
    std::error_code match(int &score) noexcept {
        return Result(KRTMatch(handle_, address_, &score));
    }

    /**
     * Searches pages start .. start + count - 1 for the features in a buffer.
     * @param bufferId     1, 2 or 3.
     * @param startPage    the first page.
     * @param pageCount    the number of pages.
     * @param[out] found   the page and the adjusted score.
     * @return KRTSearch's result (errc::not_found: no template matched).
     */
    std::error_code search(int bufferId, int startPage, int pageCount,
                           SearchResult &found) noexcept {
        return Result(KRTSearch(handle_, address_, bufferId, startPage, pageCount, &found.page,
                                &found.score));
    }

    /**
     * search() with the module's fast search instruction.
     * @param bufferId     1, 2 or 3.
     * @param startPage    the first page.
     * @param pageCount    the number of pages.
     * @param[out] found   the page and the adjusted score.
     * @return KRTHighSpeedSearch's result.
     */
    std::error_code high_speed_search(int bufferId, int startPage, int pageCount,
                                      SearchResult &found) noexcept {
        return Result(KRTHighSpeedSearch(handle_, address_, bufferId, startPage, pageCount,
                                         &found.page, &found.score));
    }

    /** @return KRTRegModule's result: buffers 1 and 2 combined into one template. */
    std::error_code reg_module() noexcept { return Result(KRTRegModule(handle_, address_)); }

    /* -- template library -- */

    /**
     * @param bufferId the feature buffer. @param pageId the library page.
     * @return KRTStoreChar's result.
     */
    std::error_code store_char(int bufferId, int pageId) noexcept {
        return Result(KRTStoreChar(handle_, address_, bufferId, pageId));
    }

    /**
     * @param bufferId the feature buffer. @param pageId the library page.
     * @return KRTLoadChar's result.
     */
    std::error_code load_char(int bufferId, int pageId) noexcept {
        return Result(KRTLoadChar(handle_, address_, bufferId, pageId));
    }

    /**
     * @param startPage the first page. @param pageCount how many, 1 or more.
     * @return KRTDelChar's result.
     */
    std::error_code del_char(int startPage, int pageCount) noexcept {
        return Result(KRTDelChar(handle_, address_, startPage, pageCount));
    }

    /** @return KRTEmpty's result: every template deleted. */
    std::error_code empty() noexcept { return Result(KRTEmpty(handle_, address_)); }

    /** @param[out] count the number of templates. @return KRTTemplateNum's result. */
    std::error_code template_num(int &count) noexcept {
        return Result(KRTTemplateNum(handle_, address_, &count));
    }

    /**
     * Reads one 32-byte block of the index table.
     * @param indexPage   the block.
     * @param[out] table  the block's bits.
     * @return KRTReadIndexTable's result.
     */
    std::error_code read_index_table(int indexPage,
                                     std::array<std::uint8_t, kPageBytes> &table) noexcept {
        return Result(KRTReadIndexTable(handle_, address_, indexPage, table.data()));
    }

    /* -- configuration -- */

    /** @param password 4 bytes. @return KRTVfyPwd's result (0: the password matches). */
    std::error_code verify_password(const std::array<std::uint8_t, 4> &password) noexcept {
        std::array<std::uint8_t, 4> copy = password;  // the library overwrites byte 0
        return Result(KRTVfyPwd(handle_, address_, copy.data()));
    }

    /** @param password 4 bytes. @return KRTSetPwd's result. */
    std::error_code set_password(const std::array<std::uint8_t, 4> &password) noexcept {
        return Result(KRTSetPwd(handle_, address_, password.data()));
    }

    /** @param baudMultiplier units of 9600. @return KRTSetBaud's result. */
    std::error_code set_baud(int baudMultiplier) noexcept {
        return Result(KRTSetBaud(handle_, address_, baudMultiplier));
    }

    /** @param level the security level. @return KRTSetSecurLevel's result. */
    std::error_code set_security_level(int level) noexcept {
        return Result(KRTSetSecurLevel(handle_, address_, level));
    }

    /** @param sizeCode 0..3. @return KRTSetPacketSize's result. */
    std::error_code set_packet_size(int sizeCode) noexcept {
        return Result(KRTSetPacketSize(handle_, address_, sizeCode));
    }

    /**
     * @param page the notepad page. @param[out] data its 32 bytes.
     * @return KRTReadInfo's result.
     */
    std::error_code read_info(int page, std::array<std::uint8_t, kPageBytes> &data) noexcept {
        return Result(KRTReadInfo(handle_, address_, page, data.data()));
    }

    /**
     * @param page the notepad page. @param data its 32 bytes.
     * @return KRTWriteInfo's result.
     */
    std::error_code write_info(int page,
                               const std::array<std::uint8_t, kPageBytes> &data) noexcept {
        return Result(KRTWriteInfo(handle_, address_, page, data.data()));
    }

    /**
     * @param[out] random  receives the bytes the module sends (4 on common modules).
     * @return KRTGetRandomData's result.
     */
    std::error_code get_random_data(
        std::array<std::uint8_t, KRT_RANDOM_DATA_MAX> &random) noexcept {
        return Result(KRTGetRandomData(handle_, address_, random.data()));
    }

    /** @return KRTSleep's result. */
    std::error_code sleep() noexcept { return Result(KRTSleep(handle_, address_)); }

    /* -- transfers: pointer and size -- */

    /**
     * Uploads a feature buffer's template.
     * @param bufferId     the feature buffer.
     * @param[out] data    at least char_length() bytes.
     * @param size         bytes of data.
     * @param[out] length  the bytes the template has.
     * @return KRTUpChar's result; errc::parameter when size is below char_length().
     */
    std::error_code up_char(int bufferId, std::uint8_t *data, std::size_t size,
                            int &length) noexcept {
        if (!Fits(size, char_length())) return make_error_code(errc::parameter);
        return Result(KRTUpChar(handle_, address_, bufferId, data, &length));
    }

    /**
     * Downloads a template into a feature buffer.
     * @param bufferId  the feature buffer.
     * @param data      the template.
     * @param size      its bytes.
     * @return KRTDownChar's result; errc::parameter for a size beyond an int.
     */
    std::error_code down_char(int bufferId, const std::uint8_t *data, std::size_t size) noexcept {
        if (size > 0x7FFFFFFF) return make_error_code(errc::parameter);
        return Result(KRTDownChar(handle_, address_, bufferId, data, static_cast<int>(size)));
    }

    /**
     * Reads the 512-byte information page.
     * @param[out] data  at least kInfPageBytes bytes.
     * @param size       bytes of data.
     * @return KRTReadInfPage's result; errc::parameter when size is below kInfPageBytes.
     */
    std::error_code read_inf_page(std::uint8_t *data, std::size_t size) noexcept {
        if (size < kInfPageBytes) return make_error_code(errc::parameter);
        return Result(KRTReadInfPage(handle_, address_, data));
    }

    /**
     * Uploads the module's image.
     * @param[out] image  at least image_size().bytes() bytes.
     * @param size        bytes of image.
     * @param[out] imageSize  the bytes received.
     * @return KRTUpImage's result; errc::parameter when size is below the image size.
     */
    std::error_code up_image(std::uint8_t *image, std::size_t size, int &imageSize) noexcept {
        const std::size_t needed = image_size().bytes();
        if (needed == 0 || size < needed) return make_error_code(errc::parameter);
        return Result(KRTUpImage(handle_, address_, image, &imageSize));
    }

    /**
     * Downloads an image into the module's image buffer.
     * @param image  the image, rows as KRTUpImage delivers them.
     * @param size   its bytes.
     * @return KRTDownImage's result; errc::parameter for a size beyond an int.
     */
    std::error_code down_image(const std::uint8_t *image, std::size_t size) noexcept {
        if (size > 0x7FFFFFFF) return make_error_code(errc::parameter);
        return Result(KRTDownImage(handle_, address_, image, static_cast<int>(size)));
    }

    /**
     * @param bufferId the feature buffer. @param path the file to create.
     * @return KRTUpChar2File's result.
     */
    std::error_code up_char_to_file(int bufferId, const char *path) noexcept {
        return Result(KRTUpChar2File(handle_, address_, bufferId, path));
    }

    /**
     * @param bufferId the feature buffer. @param path the template file.
     * @return KRTDownCharFromFile's result.
     */
    std::error_code down_char_from_file(int bufferId, const char *path) noexcept {
        return Result(KRTDownCharFromFile(handle_, address_, bufferId, path));
    }

    /* -- cancelling, progress and trace of this module -- */

    /**
     * Ends the call in progress on this module, which then gives krt::errc::cancelled; with
     * none in progress it does nothing (KRTCancel). May be called from any thread, and on
     * POSIX from a signal handler, while another thread's call runs.
     * @return success for an open module, krt::errc::send otherwise.
     */
    std::error_code cancel() const noexcept { return Result(KRTCancel(handle_)); }

    /**
     * Sets this module's own progress callback, used for its transfers instead of the
     * process-wide one (KRTSetHandleProgressCallback); null turns it off.
     * @param callback called with the handle, bytes done and expected, and context.
     * @param context handed to every call unchanged.
     * @return success for an open module, krt::errc::send otherwise.
     */
    std::error_code set_progress_callback(KRTHandleProgressCallback callback,
                                          void *context) noexcept {
        return Result(KRTSetHandleProgressCallback(handle_, callback, context));
    }

    /**
     * Sets this module's frame trace (KRTSetTraceCallback); null turns it off.
     * @param callback called with every frame sent and received and every raw data block.
     * @param context handed to every call unchanged.
     * @return success for an open module, krt::errc::send otherwise.
     */
    std::error_code set_trace(KRTTraceCallback callback, void *context) noexcept {
        return Result(KRTSetTraceCallback(handle_, callback, context));
    }

#if KRT_HPP_HAS_SPAN
    /* -- transfers: std::span -- */

    /**
     * @param bufferId the feature buffer. @param data at least char_length() bytes.
     * @param[out] length the bytes the template has.
     * @return as the pointer form.
     */
    std::error_code up_char(int bufferId, std::span<std::uint8_t> data, int &length) noexcept {
        return up_char(bufferId, data.data(), data.size(), length);
    }

    /** @param bufferId the feature buffer. @param data the template. @return as the pointer form.
     */
    std::error_code down_char(int bufferId, std::span<const std::uint8_t> data) noexcept {
        return down_char(bufferId, data.data(), data.size());
    }

    /** @param data at least kInfPageBytes bytes. @return as the pointer form. */
    std::error_code read_inf_page(std::span<std::uint8_t> data) noexcept {
        return read_inf_page(data.data(), data.size());
    }

    /**
     * @param image at least image_size().bytes() bytes. @param[out] imageSize the bytes received.
     * @return as the pointer form.
     */
    std::error_code up_image(std::span<std::uint8_t> image, int &imageSize) noexcept {
        return up_image(image.data(), image.size(), imageSize);
    }

    /** @param image the image. @return as the pointer form. */
    std::error_code down_image(std::span<const std::uint8_t> image) noexcept {
        return down_image(image.data(), image.size());
    }
#endif

private:
    static std::error_code Result(int result) noexcept {
        return make_error_code(result);
    }

    // Whether a buffer of `size` bytes holds `needed` bytes (a negative need never fits).
    static bool Fits(std::size_t size, int needed) noexcept {
        return needed >= 0 && size >= static_cast<std::size_t>(needed);
    }

    DeviceHandle *handle_ = nullptr;
    std::uint32_t address_ = kDefaultAddress;
};

}  // namespace krt

namespace std {
/** Lets krt::errc values compare with std::error_code. */
template <>
struct is_error_code_enum<krt::errc> : true_type {};
}  // namespace std

#endif /* KRT_HPP */
