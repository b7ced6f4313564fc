/* SPDX-License-Identifier: MIT */
/**
 * @file krt.h
 * @brief The C interface of krt.
 *
 * krt.h - host library for a fingerprint module (image sensor, feature extractor, matcher,
 * feature buffers and a template library in flash) reached over a serial port, a USB bulk
 * link or a USB mass-storage link, plus host utilities that need no module.
 *
 * Conventions for every function below:
 * - Results are plain integers; see the KRT_* result codes. Nothing throws and there is no
 *   error state to query. Out-parameters are written only on the paths each function names.
 * - Every buffer belongs to the caller. The library allocates only the DeviceHandle (freed by
 *   KRTCloseDeviceEx) and short-lived working copies.
 * - Device functions block the calling thread until the module answers, the wait named in
 *   their documentation runs out, or KRTCancel ends them. The library takes two short-held
 *   locks of its own (the handle pool when a handle opens or closes; on Windows the table of
 *   open serial ports) and none while it waits; calls on one handle are serialised by the
 *   caller (KRTCancel excepted), and so are changes of the process-wide settings.
 * - Multi-byte numbers on the wire are big-endian; callers never see that.
 */
#ifndef KRT_H
#define KRT_H

#include <stdint.h>

#include "krt_version.h"

/**
 * @def KRT_API
 * The calling convention of every exported function and of KRTProgressCallback: __stdcall on
 * 32-bit Windows (the DLL exports the plain names; its import libraries map the decorated
 * ones such as KRTErr2Str@8 to them), the platform's default elsewhere.
 */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define KRT_API __stdcall
#else
#define KRT_API
#endif

/**
 * @def KRT_EXPORT
 * Marks the exported functions. Empty for every program that uses the library; inside the
 * Linux build it gives them default visibility, every other symbol being hidden.
 */
#if defined(KRT_BUILDING_LIBRARY) && !defined(_WIN32)
#define KRT_EXPORT __attribute__((visibility("default")))
#else
#define KRT_EXPORT
#endif

/**
 * @def KRT_NOEXCEPT
 * No function throws. C++11 and later say so with noexcept; C++98 has only an empty
 * throw() (which C++20 removed, so it is used only before C++11); C says nothing. MSVC
 * reports __cplusplus as 199711L unless asked otherwise, so its _MSVC_LANG decides there.
 */
#ifdef __cplusplus
#if __cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L)
#define KRT_NOEXCEPT noexcept
#else
#define KRT_NOEXCEPT throw()
#endif
extern "C" {
#else
#define KRT_NOEXCEPT
#endif

/** The link a module is reached over. */
typedef enum DeviceType {
    DEVICE_USB = 0,  /**< USB bulk link through the module's own driver */
    DEVICE_COM = 1,  /**< serial COM port */
    DEVICE_UDISK = 2 /**< USB mass-storage disk driven with vendor SCSI commands */
} DeviceType;

/**
 * Result codes. 1 to 255 are the module's confirmation codes, passed on unchanged; KRTErr2Str
 * gives the text of each. After KRT_ERR_SEND from an open, KRTGetLastOsError tells what the
 * operating system said (a missing port, a port that is no terminal, a port in use, no
 * permission).
 */
enum {
    KRT_OK = 0,                  /**< success (the module's confirmation code 0) */
    KRT_ERR_SEND = -1,           /**< sending failed, a link open failed, or a null buffer */
    KRT_ERR_RECEIVE = -2,        /**< no acceptable reply within the wait */
    KRT_ERR_REPLY = -3,          /**< the reply is not the expected packet */
    KRT_ERR_PARAMETER = -4,      /**< a parameter check failed; nothing was sent */
    KRT_ERR_SECURITY_LEVEL = -5, /**< has a text only; no function returns it */
    KRT_ERR_FILE_CREATE = -6,    /**< a file cannot be created */
    KRT_ERR_FILE_OPEN = -7,      /**< a file cannot be opened for reading */
    KRT_ERR_FILE_SIZE = -8,      /**< fewer bytes written or read than required */
    KRT_ERR_MEMORY = -9,         /**< has a text only; no function returns it */
    KRT_ERR_CANCELLED = -10      /**< the call was ended by KRTCancel; the handle stays usable */
};

/** Opaque record behind every module handle. Null or (DeviceHandle *)-1 means no module. */
typedef struct DeviceHandle DeviceHandle;

/* ---- Opening, closing and password check ------------------------------------------------ */

/**
 * Opens a module and verifies the open password (see KRTSetOpenPassword) at address
 * 0xFFFFFFFF. If the first attempt fails for any reason, what it opened is closed and the
 * open is tried once more with every instruction code shifted by 0x30; that result is final
 * and the shift then applies to every later command sent through the new handle. Each handle
 * keeps the code set of its own open: opening another module, or failing to, never changes
 * it, and threads may open different modules at the same time. On a serial port each
 * attempt first brings the line in step (a template count whose answer is awaited 1 s, and
 * 1 s more after each frame the module still sends for a process that ended during a call),
 * so that nothing stale answers the password check.
 *
 * @param[out] handleOut     receives the new handle, or null. After a failed second attempt
 *                           whose link opened it may hold an open handle that the caller
 *                           must close with KRTCloseDeviceEx.
 * @param deviceType         a DeviceType.
 * @param comPort            DEVICE_COM: port number 1..16 (COM1..COM16).
 * @param baudMultiplier     DEVICE_COM: baud rate in units of 9600 (12 gives 115200).
 * @param packetSizeCode     0..3: data packets of 32 << code bytes (32, 64, 128, 256).
 * @param deviceIndex        DEVICE_USB, DEVICE_UDISK: 0-based index among the modules found.
 *                           DEVICE_USB: the enumeration position of the module's interface
 *                           among the present interfaces of its driver (at most 127 counted);
 *                           on Linux there is no such driver, so a DEVICE_USB open fails with
 *                           -1 at once (a USB-serial adapter is a DEVICE_COM port).
 * @return 0 when open; KRT_ERR_PARAMETER for a null handleOut or a packetSizeCode outside
 *         0..3 (nothing is opened); -1 when the link open failed or deviceType is unknown
 *         (KRTGetLastOsError then tells why); otherwise the password check's result (-1, -2,
 *         -3 or the module's code). When the second attempt gets no reply (-2) but the first
 *         got one (a refused password, say), the first attempt's result is returned: the
 *         module is there.
 *         Over the serial link a silent module costs about 1.1 s per attempt (the reply
 *         wait of 1 s), 2.2 s in all; a reply that starts and then stalls can make an
 *         attempt last about 2.1 s (see below), 4.2 s in all. A line that is gone ends an
 *         attempt at once.
 *
 * Every device function below takes the handle and a module address: the module's 32-bit
 * address, written into each command frame. Modules come with the address 0xFFFFFFFF, which
 * is also what the open uses, so pass 0xFFFFFFFF unless the module was given another address.
 * The library sends it as given and does not examine the address of a reply.
 *
 * How long a device function may block on the serial link: up to its wait (1 s, 8 s or
 * 160 s, named in each comment) until the header of the reply arrives, and once the header
 * is there up to the same wait again for the rest of the frame; a byte that does not come
 * costs up to 100 ms beyond that. A silent module therefore costs the wait plus about 0.1 s
 * (8.1 s for most commands), and a reply that starts and then stalls at most twice the wait
 * plus 0.1 s: about 16.1 s for an 8 s command, 320.1 s for the 160 s wait of KRTGetImage,
 * KRTClearT7nFLAG and KRTSleep, 2.1 s for KRTVfyPwd. Sending a frame takes its time on the
 * wire (the library writes no faster than the line sends, keeping at most one frame queued
 * behind the one being sent) and gives up when the line takes nothing for 100 ms. Commands
 * that send several instructions (KRTSetBLS, KRTBurnCode, KRTSetledsound) add up the waits of
 * each. After a call that KRTCancel or a time-out ended, or after a failed data phase, the
 * next command first brings the line back in step: it sends a short probe (a template count)
 * and drops every frame before the probe's answer, so that nothing the module still sends of
 * the old call is taken for the new call's answer (8 s for the answer, and 8 s more after each
 * frame that passes, at most 160 s; -2 when none comes). KRTCancel ends any of these waits
 * (see there).
 */
KRT_EXPORT int KRT_API KRTOpenDeviceEx(DeviceHandle **handleOut, int deviceType, int comPort,
                                       int baudMultiplier, int packetSizeCode,
                                       int deviceIndex) KRT_NOEXCEPT;

/**
 * Closes the handle's operating-system handles and frees it.
 * @param handle  the handle KRTOpenDeviceEx gave; it is invalid afterwards.
 * @return 1 for a null or -1 handle (nothing done), 0 when closed, -1 for a record of
 *         unknown type (left alone) and for any pointer that is not an open handle of this
 *         library, such as a handle already closed (never read). Of two closes of one
 *         handle at the same time, exactly one gives 0.
 *
 * Stale copies: the address of a closed handle is not given to a new handle until at least
 * 4096 further handles have been closed after it, so until then a stale copy is answered as
 * a pointer that is not an open handle (-1), never as the module opened later. The records
 * live in memory the library never gives back while it is loaded, so no call, KRTCancel
 * included, reads freed memory through a stale copy. On Windows, FreeLibrary of krt.dll gives
 * that memory back once every handle is closed (a handle still open keeps it): no handle, open
 * or stale, outlives the unload.
 *
 * Every function that takes a handle answers a pointer that is not an open handle as it
 * answers a record of unknown type: the commands with -1 (nothing is sent), the handle
 * accessors with -1. Different handles may be used from different threads.
 */
KRT_EXPORT int KRT_API KRTCloseDeviceEx(DeviceHandle *handle) KRT_NOEXCEPT;

/**
 * Verifies a 4-byte password with the module (reply wait 1000 ms).
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param[in,out] password   4 bytes, sent in array order. When a reply arrives, byte 0 is
 *                           overwritten with the handle's instruction-code offset (0, or
 *                           0x30 after an open that needed its second attempt);
 *                           on -1 and -2 it is left unchanged.
 * @return the module's confirmation code (0: the password matches), -1, -2, -3, or
 *         KRT_ERR_PARAMETER for a null password (nothing sent).
 */
KRT_EXPORT int KRT_API KRTVfyPwd(DeviceHandle *handle, uint32_t address,
                                 unsigned char *password) KRT_NOEXCEPT;

/* ---- USB modules ------------------------------------------------------------------------- */

/*
 * A DEVICE_USB module is served by the module's own Windows driver: the library finds it
 * through the driver's device-interface class, announces every transfer to the driver with a
 * control request and moves the bytes over the interface's two pipes. On this link:
 * - a reply that does not come is noticed after twelve failed reads; a failed write is
 *   repeated for 100 ms;
 * - the transfer functions move templates, the information page and images raw (8 bits a
 *   pixel), and return, besides 0, -1 and -4 (the driver refused the announcement), the link's
 *   own results 1 (the pipe is not open), 4 (every write failed for 100 ms), 7 (a byte count
 *   of 0 or above 65536 for one transfer) and 16 (twelve reads in a row failed);
 * - when the driver refuses the announcement of a command, the module is taken to be gone:
 *   the handle's files are closed and every later command on it returns -1; the handle stays
 *   the caller's, to be closed with KRTCloseDeviceEx;
 * - every control request uses one event of the process: USB calls must not overlap in time,
 *   on one module or on several.
 * Linux has no such driver: no USB module is ever found.
 */

/* ---- Mass-storage modules --------------------------------------------------------------- */

/*
 * A module may present itself to the system as a USB disk (DEVICE_UDISK). The library drives
 * it with three vendor SCSI commands through the storage stack's direct pass-through request:
 * 0x87 identifies it (the module answers "U3"), 0x86 carries a command frame or raw data to
 * it, 0x85 fetches its reply frame or raw data. Every request waits at least 2 s; a reply
 * wait of w ms becomes max(w, 2000) ms rounded up to whole seconds (8000 ms: 8 s; the
 * 160000 ms of KRTGetImage, KRTSleep and KRTClearT7nFLAG: 160 s).
 *
 * Finding modules. Windows: the drive letters C: to Z: whose type is removable or CD-ROM,
 * each volume opened as "\\.\X:" for reading and writing; then, for KRTOpenDeviceEx, the
 * present disks of the disk device-interface class. Linux: the whole disks of /sys/block
 * that are real devices, in device-name order with numbers compared as numbers (sda, sdb,
 * ..., sr0, sr2, sr10); the removable disks and CD-ROM drives among them stand for the
 * letters C:, D:, ... (24 at most), and every whole disk is one entry of the disk search, the
 * system's own disks included. Nodes (/dev/NAME) are opened read-only (SG_IO needs no write
 * access), and each is sent one request only, the 2-byte identify command 0x87; nothing
 * else reaches a disk that has not answered "U3". SG_IO with vendor commands needs
 * CAP_SYS_RAWIO. A volume or node the caller may not open is passed over on both systems;
 * when no module is found, KRTGetLastOsError tells the first such refusal (0 when nothing
 * failed and no disk answered).
 *
 * KRTOpenDeviceEx with DEVICE_UDISK and deviceIndex n opens the (n+1)-th answering drive
 * letter when at least n+1 letters answer; otherwise the (n+1)-th answering disk of the disk
 * search, counted from 0 over every answering disk, including those the letters already met
 * (so with one lettered module, index 1 finds no second one). A negative index fails at once
 * with -1, searching nothing.
 *
 * Over this link the template, information-page and image transfers move their data raw and
 * return 0 or 1 (the pass-through request failed); an image moves in two halves of
 * (pixels / 2) bytes each, so an odd last pixel is not moved.
 */

/**
 * Lists the drive letters behind which a mass-storage module answers. Each removable or
 * CD-ROM volume of C: to Z: is opened, identified with one pass-through request and closed
 * again; nothing stays open. Blocks up to 2 s (the request's time-out) for each volume that
 * does not answer.
 * @param[out] letters  room for 24 ints, or null; receives the letters' character codes
 *                      (67 = 'C' .. 90 = 'Z') in alphabetical order, one entry per module
 *                      found. Entries beyond the count are left as they are. A null pointer
 *                      stores nothing; the count is still returned.
 * @return the number of modules found, 0 to 24 (0 also on a system without the facility).
 */
KRT_EXPORT int KRT_API KRTGetUDiskNum(int *letters) KRT_NOEXCEPT;

/* ---- Capture, enrolment and matching ----------------------------------------------------- */

/**
 * Asks the module to capture a finger image into its image buffer. A module with no finger on
 * its sensor answers 2 at once: call again (in a loop, with a pause if wanted) until it gives
 * 0. The long wait, up to 160 s for the reply on the serial link (about 320 s at most, see
 * KRTOpenDeviceEx), is for modules that wait for a finger themselves before they answer; over
 * the mass-storage link it is the pass-through request's time-out, 160 s; over the USB link
 * the driver's read waits for the reply.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @return 0, the module's code (2: no finger on the sensor), -1, -2 or -3.
 */
KRT_EXPORT int KRT_API KRTGetImage(DeviceHandle *handle, uint32_t address) KRT_NOEXCEPT;

/**
 * Asks the module to generate features from its captured image into a feature buffer.
 * Waits up to 8 s for the reply.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param bufferId   the feature buffer, 1 or more; only its low byte is sent and the module
 *                   judges it (1 and 2 are the two halves of an enrolment).
 * @return 0, the module's code, -1, -2, -3, or KRT_ERR_PARAMETER for a bufferId below 1
 *         (nothing sent).
 */
KRT_EXPORT int KRT_API KRTGenChar(DeviceHandle *handle, uint32_t address,
                                  int bufferId) KRT_NOEXCEPT;

/**
 * Asks the module to match the features of feature buffers 1 and 2. Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param[out] score   may be null. Receives the module's match score (0..65535) whenever a
 *                     reply arrived, also with a module error or -3; untouched on -1 and -2.
 *                     The score is raw, as the module reports it, unlike KRTSearch's, which
 *                     is adjusted into 20..100.
 * @return 0 (the fingers match), the module's code (8: they do not), -1, -2, or -3 (also for
 *         a success reply too short to carry the score).
 */
KRT_EXPORT int KRT_API KRTMatch(DeviceHandle *handle, uint32_t address, int *score) KRT_NOEXCEPT;

/**
 * Asks the module to search pages startPage .. startPage + pageCount - 1 of its template
 * library for the features in a feature buffer. Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param bufferId     feature buffer 1, 2 or 3.
 * @param startPage    first page, 0..65535.
 * @param pageCount    number of pages, 0..65535 (0 is sent).
 * @param[out] pageId  may be null (the page is then not reported). Receives the page the
 *                     module reports whenever a reply arrived, also with a module error;
 *                     untouched on -4, -1 and -2.
 * @param[out] score   may be null. Set to 0 first, on every path. After a successful search:
 *                     the module's score adjusted, at most 100, and raised by 20 when below 70
 *                     (so 20..100); after any failure 0. KRTMatch's score is not adjusted, so
 *                     the two are not comparable.
 * @return 0 (found), the module's code (9: not found), -1, -2, -3 (also for a success reply
 *         too short to carry page and score), or KRT_ERR_PARAMETER for a bufferId outside
 *         1..3 or a startPage or pageCount outside 0..65535 (nothing sent).
 */
KRT_EXPORT int KRT_API KRTSearch(DeviceHandle *handle, uint32_t address, int bufferId,
                                 int startPage, int pageCount, int *pageId,
                                 int *score) KRT_NOEXCEPT;

/**
 * KRTSearch with the module's fast search instruction; parameters, results and out-parameters
 * as for KRTSearch.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param bufferId     feature buffer 1, 2 or 3.
 * @param startPage    first page, 0..65535.
 * @param pageCount    number of pages, 0..65535.
 * @param[out] pageId  may be null; the page found, as for KRTSearch.
 * @param[out] score   may be null; the adjusted score, as for KRTSearch.
 * @return as for KRTSearch.
 */
KRT_EXPORT int KRT_API KRTHighSpeedSearch(DeviceHandle *handle, uint32_t address, int bufferId,
                                          int startPage, int pageCount, int *pageId,
                                          int *score) KRT_NOEXCEPT;

/**
 * Asks the module to combine the features of feature buffers 1 and 2 into one template (in
 * both buffers), ready for KRTStoreChar. Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @return 0, 10 when the features could not be combined (also when the module answers 1),
 *         the module's other codes, -1, -2 or -3.
 */
KRT_EXPORT int KRT_API KRTRegModule(DeviceHandle *handle, uint32_t address) KRT_NOEXCEPT;

/* ---- Template library -------------------------------------------------------------------- */

/**
 * Stores the template in a feature buffer into a page of the module's library. Waits up to
 * 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param bufferId  the feature buffer, 1 or more (low byte sent).
 * @param pageId    the page, 0..65535; the module judges it against
 *                  its library size (11: out of range).
 * @return 0, the module's code, -1, -2, -3, or KRT_ERR_PARAMETER for a bufferId below 1 or a
 *         pageId outside 0..65535 (nothing sent).
 */
KRT_EXPORT int KRT_API KRTStoreChar(DeviceHandle *handle, uint32_t address, int bufferId,
                                    int pageId) KRT_NOEXCEPT;

/**
 * Loads the template of a library page into a feature buffer. Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param bufferId  the feature buffer, 1 or more (low byte sent).
 * @param pageId    the page, 0..65535.
 * @return as for KRTStoreChar; the module answers 12 for a page that holds no template.
 */
KRT_EXPORT int KRT_API KRTLoadChar(DeviceHandle *handle, uint32_t address, int bufferId,
                                   int pageId) KRT_NOEXCEPT;

/**
 * Deletes the templates of pages startPage .. startPage + pageCount - 1. Waits up to 8 s.
 * @param handle     the module, as KRTOpenDeviceEx gave it.
 * @param address    the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param startPage  0..65535.
 * @param pageCount  1..65535.
 * @return 0, the module's code, -1, -2, -3, or KRT_ERR_PARAMETER for a startPage outside
 *         0..65535 or a pageCount outside 1..65535 (nothing sent).
 */
KRT_EXPORT int KRT_API KRTDelChar(DeviceHandle *handle, uint32_t address, int startPage,
                                  int pageCount) KRT_NOEXCEPT;

/**
 * Deletes every template of the module's library. Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @return 0, the module's code, -1, -2 or -3.
 */
KRT_EXPORT int KRT_API KRTEmpty(DeviceHandle *handle, uint32_t address) KRT_NOEXCEPT;

/**
 * Asks how many templates the module's library holds. Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param[out] count  receives the number (0..65535) whenever a reply arrived, also with a
 *                    module error or -3; untouched on -1 and -2.
 * @return 0, the module's code, -1, -2, -3 (also for a success reply too short to carry the
 *         number), or KRT_ERR_PARAMETER for a null count (nothing sent).
 */
KRT_EXPORT int KRT_API KRTTemplateNum(DeviceHandle *handle, uint32_t address,
                                      int *count) KRT_NOEXCEPT;

/**
 * Reads one 32-byte block of the library's index table: one bit per page, set when the page
 * holds a template. The layout is the module's; on common modules (and krt-sim) block b
 * covers pages 256 b to 256 b + 255, and page 256 b + 8 i + j is bit j of byte i, bit 0 the
 * least significant (page 0 is table[0] & 0x01, page 9 is table[1] & 0x02). Waits up to 8 s.
 *
 * The library's capacity is the module's: read blocks 0, 1, 2, ... until the module refuses
 * one (krt-sim answers 11, out of range), which gives 256 pages per block that answered; a
 * KRTStoreChar to a page past the end is refused with 11 as well. KRTTemplateNum counts the
 * templates stored, not the room.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param indexPage   the block; only its low byte is sent.
 * @param[out] table  32 bytes; written only when the result is 0.
 * @return 0, the module's code, -1 (also for a null table, nothing sent), -2, or -3 (also for
 *         a success reply too short to carry the 32 bytes).
 */
KRT_EXPORT int KRT_API KRTReadIndexTable(DeviceHandle *handle, uint32_t address, int indexPage,
                                         unsigned char *table) KRT_NOEXCEPT;

/* ---- Module configuration and system ----------------------------------------------------- */

/** The most bytes KRTGetRandomData ever writes. */
enum { KRT_RANDOM_DATA_MAX = 52 };

/**
 * Writes the module's baud-rate register (4) with the low byte of baud, the rate in units of
 * 9600. The host side of the link keeps its rate: reopen the module at the new rate.
 * Waits up to 8 s. No range check is made: the module judges the value.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param baud     the new rate in units of 9600 (1..12 on common modules: 9600..115200).
 * @return 0, the module's code, -1, -2 or -3.
 */
KRT_EXPORT int KRT_API KRTSetBaud(DeviceHandle *handle, uint32_t address, int baud) KRT_NOEXCEPT;

/**
 * Writes the module's security-level register (5) with the low byte of level. Waits up to
 * 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param level    the level; the module judges it (1..5 on common modules).
 * @return 0, the module's code, -1, -2 or -3.
 */
KRT_EXPORT int KRT_API KRTSetSecurLevel(DeviceHandle *handle, uint32_t address,
                                        int level) KRT_NOEXCEPT;

/**
 * Writes the module's packet-size register (6) with the low byte of sizeCode: data packets of
 * 32 << code bytes. When the module accepts a low byte of 0..3 (256 is sent, and taken, as
 * code 0), the handle follows it for later downloads; after any failure, and for other
 * bytes, the handle keeps its size.
 * Waits up to 8 s.
 * @param handle    the module, as KRTOpenDeviceEx gave it.
 * @param address   the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param sizeCode  0..3 for 32, 64, 128 or 256 bytes (its low byte is sent).
 * @return 0, the module's code, -1, -2 or -3.
 */
KRT_EXPORT int KRT_API KRTSetPacketSize(DeviceHandle *handle, uint32_t address,
                                        int sizeCode) KRT_NOEXCEPT;

/**
 * KRTSetBaud, KRTSetSecurLevel and KRTSetPacketSize in that order, stopping at the first
 * result that is not 0 (registers already written stay written). Waits up to 8 s for each.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param baud      as for KRTSetBaud.
 * @param level     as for KRTSetSecurLevel.
 * @param sizeCode  as for KRTSetPacketSize.
 * @return the first result that is not 0, else the third write's result.
 */
KRT_EXPORT int KRT_API KRTSetBLS(DeviceHandle *handle, uint32_t address, int baud, int level,
                                 int sizeCode) KRT_NOEXCEPT;

/**
 * Sets the module's password, which every later open must verify (see KRTSetOpenPassword).
 * Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param[in] password  4 bytes, sent in array order; not changed.
 * @return 0, the module's code, -1, -2, -3, or KRT_ERR_PARAMETER for a null password
 *         (nothing sent).
 */
KRT_EXPORT int KRT_API KRTSetPwd(DeviceHandle *handle, uint32_t address,
                                 const unsigned char *password) KRT_NOEXCEPT;

/**
 * Reads a 32-byte notepad page. Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param notePage   the page; only its low byte is sent.
 * @param[out] data  32 bytes; written only when the result is 0.
 * @return 0, the module's code, -1 (also for a null data, nothing sent), -2, or -3 (also for a
 *         success reply too short to carry the page).
 */
KRT_EXPORT int KRT_API KRTReadInfo(DeviceHandle *handle, uint32_t address, int notePage,
                                   unsigned char *data) KRT_NOEXCEPT;

/**
 * Writes a 32-byte notepad page. Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param notePage  the page; only its low byte is sent.
 * @param[in] data  32 bytes.
 * @return 0, the module's code, -1 (also for a null data, nothing sent), -2 or -3.
 */
KRT_EXPORT int KRT_API KRTWriteInfo(DeviceHandle *handle, uint32_t address, int notePage,
                                    const unsigned char *data) KRT_NOEXCEPT;

/**
 * Asks the module for random bytes. Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param[out] random  receives, on success only, the bytes the reply carries: as many as the
 *                     module sends (4 on common modules), at most KRT_RANDOM_DATA_MAX. A buffer
 *                     of KRT_RANDOM_DATA_MAX bytes is safe with any module. How many were
 *                     written is not returned: the bytes past the module's count are left as
 *                     they were, so fill the buffer with a known value first when the count
 *                     matters, or take the 4 bytes of a common module.
 * @return 0, the module's code, -1 (also for a null random, nothing sent), -2 or -3.
 */
KRT_EXPORT int KRT_API KRTGetRandomData(DeviceHandle *handle, uint32_t address,
                                        unsigned char *random) KRT_NOEXCEPT;

/**
 * Runs a user-defined module command: the low bytes of subCode and value are sent unchanged.
 * Waits up to 8 s.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param subCode  the module's sub-code (KRTSetledsound uses 3, 4 and 5 for its outputs).
 * @param value    its argument.
 * @return 0, the module's code, -1, -2 or -3.
 */
KRT_EXPORT int KRT_API KRTDoUserDefine(DeviceHandle *handle, uint32_t address, int subCode,
                                       int value) KRT_NOEXCEPT;

/**
 * Plays bit patterns on the module's LED and sound outputs through KRTDoUserDefine, one bit
 * of each pattern per step: the mask starts at the low byte of startMask and moves one bit
 * right after every step. Each step sends sub-code 4 with 0 when pattern4 has a bit of the
 * mask set (else 1), sub-code 3 likewise for pattern3, sub-code 5 with 1 when pattern5 has a
 * bit of the mask set (else 0), then pauses 50 ms. Blocks for all steps: each of the three
 * exchanges may wait up to 8 s when the module does not answer.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param pattern4   the bits of sub-code 4's output, one per step.
 * @param pattern3   the bits of sub-code 3's output.
 * @param pattern5   the bits of sub-code 5's output.
 * @param startMask  the bit of the first step (its low byte); each step moves it right by 1.
 * @param steps      number of steps; 0 or below sends nothing.
 * @return 0 always: a failed exchange neither stops the pattern nor is reported.
 */
KRT_EXPORT int KRT_API KRTSetledsound(DeviceHandle *handle, uint32_t address, int pattern4,
                                      int pattern3, int pattern5, int startMask,
                                      int steps) KRT_NOEXCEPT;

/**
 * Has the module burn its code: two instructions with the low byte of value, the answer to
 * the first not looked at. Waits up to 8 s for each.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @param value     the value sent with both instructions (low byte).
 * @param flag      0 refuses at once with -2 (nothing sent).
 * @param reserved  not used.
 * @return 0 when the module answers the second instruction with 0 or 240, else its code, -1,
 *         -2 or -3.
 */
KRT_EXPORT int KRT_API KRTBurnCode(DeviceHandle *handle, uint32_t address, int value, int flag,
                                   int reserved) KRT_NOEXCEPT;

/**
 * Clears the module's flag with the fixed instruction code 0x36, sent unshifted in both
 * instruction-code sets. Waits up to 160 s on the serial link.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @return 0, the module's code, -1, -2 or -3.
 */
KRT_EXPORT int KRT_API KRTClearT7nFLAG(DeviceHandle *handle, uint32_t address) KRT_NOEXCEPT;

/**
 * Puts the module to sleep. Waits up to 160 s on the serial link.
 * @param handle   the module, as KRTOpenDeviceEx gave it.
 * @param address  the module address (0xFFFFFFFF unless changed; see KRTOpenDeviceEx).
 * @return 0, the module's code (18: it cannot sleep), -1, -2 or -3.
 */
KRT_EXPORT int KRT_API KRTSleep(DeviceHandle *handle, uint32_t address) KRT_NOEXCEPT;

/* ---- Template, information-page and image transfer --------------------------------------- */

/* A bulk transfer sends its command and then moves the data by link. Over the serial link the
 * module acknowledges first (up to 8 s) and the data travels in data packets closed by an end
 * packet: the handle's packet size for what the host sends, at the pace of the line; each
 * packet received is awaited up to 8 s in all (header and rest); images at 4 bits a pixel
 * (the low four bits of every pixel are lost on the way). A received data phase that fails
 * is drained before the call returns (what the module still sends of it is read and dropped,
 * up to its end packet or 100 ms of quiet, at most 8 s more), so that the next command finds
 * the line in step. Over the USB and mass-storage links the data moves raw right after the
 * command, with no acknowledgement, at 8 bits a pixel; their raw results (USB 1, 4, 7, 16,
 * -4; mass storage 1) are returned unchanged. A USB read that brings fewer bytes than asked
 * for is how a module ends its transfer early: it is success, and the count out-parameter
 * tells what came. Nothing is ever copied past the size the caller's buffer must have,
 * whatever the module sends. The progress callback (the handle's,
 * KRTSetHandleProgressCallback, else the process-wide KRTSetProgressCallback) is called as
 * the data moves. KRTCancel ends a transfer at any of its waits with -10. */

/**
 * Sets the process-wide template byte count (default 512), stored unchecked. It is the size
 * of the buffers KRTUpChar fills and the count the USB and mass-storage links move.
 * @param[in] length  bytes of one template.
 * @return 0.
 */
KRT_EXPORT int KRT_API KRTSetCharLen(int length) KRT_NOEXCEPT;

/**
 * Reads the template byte count.
 * @param[out] length  receives it; a null pointer is skipped.
 * @return 0.
 */
KRT_EXPORT int KRT_API KRTGetCharLen(int *length) KRT_NOEXCEPT;

/**
 * Uploads the template held in one of the module's feature buffers.
 * @param[in]  handle    the module.
 * @param[in]  address   the module address of the frames (0xFFFFFFFF for any).
 * @param[in]  bufferId  the feature buffer, 1 or more (its low byte is sent).
 * @param[out] data      KRTGetCharLen bytes; no more are ever written.
 * @param[out] length    the bytes delivered: over USB the bytes the read brought (a module
 *                       that sends fewer ends its transfer so; the template length when the
 *                       read failed); over mass storage the count the storage stack moved;
 *                       over the serial link the bytes kept, written only when the end packet
 *                       arrived. Never more than the template length.
 * @return 0; the module's code (1 to 255, serial link, before any data moves); -1 when a send
 *         failed; -2 when the acknowledgement or a data packet did not arrive, the serial data
 *         phase took more than 8 s, it ended with no bytes, or the module sent more than the
 *         template length (the surplus is dropped, the rest delivered); -3 when the
 *         acknowledgement was none, or a data packet was an acknowledgement with a non-zero
 *         code (the data is still delivered); -4 for a bufferId below 1, a null data or length,
 *         or a template length below 1 (nothing sent); a raw link's result.
 *         Blocks (serial) as a command does for the acknowledgement (up to 8 s, 16.1 s for
 *         one that stalls), then at most 8 s for the whole data phase, plus up to 8 s of
 *         draining when the phase fails; or the raw link's wait of 2 s. KRT_ERR_CANCELLED
 *         when KRTCancel ended it.
 */
KRT_EXPORT int KRT_API KRTUpChar(DeviceHandle *handle, uint32_t address, int bufferId,
                                 unsigned char *data, int *length) KRT_NOEXCEPT;

/**
 * Downloads a template into one of the module's feature buffers.
 * @param[in] handle    the module.
 * @param[in] address   the module address of the frames.
 * @param[in] bufferId  the feature buffer, 1 or more.
 * @param[in] data      length bytes.
 * @param[in] length    bytes in data, 1 or more. The serial link sends exactly these, in
 *                      packets of the handle's size, back to back. The USB and mass-storage
 *                      links always move KRTGetCharLen bytes: data's bytes, then zeros when
 *                      length is shorter (data is never read past length).
 * @return 0; the module's code (serial link); -1 when a send failed; -2 when the
 *         acknowledgement did not arrive; -3 when it was none; -4 for a bufferId below 1, a
 *         null data or handle, a length below 1, or (USB, mass storage) a template length
 *         below 1 (nothing sent); a raw link's result. Blocks up to 8 s for the
 *         acknowledgement (serial) or the raw link's wait.
 */
KRT_EXPORT int KRT_API KRTDownChar(DeviceHandle *handle, uint32_t address, int bufferId,
                                   const unsigned char *data, int length) KRT_NOEXCEPT;

/**
 * Uploads a template (KRTUpChar) into a file that then holds exactly the bytes delivered:
 * no header, no length, no checksum. The working buffer holds the template length, and at
 * least 2048 bytes.
 * @param[in] handle    the module.
 * @param[in] address   the module address of the frames.
 * @param[in] bufferId  the feature buffer, 1 or more.
 * @param[in] path      the file, created or truncated; NUL-terminated ANSI.
 * @return 0; KRTUpChar's result when it failed (no file is then made); -6 when the file
 *         cannot be created (after the upload) or path is null (before anything is sent); -8
 *         when not every byte was written (the short file stays); -4 when memory runs out.
 *         Blocks as KRTUpChar does.
 */
KRT_EXPORT int KRT_API KRTUpChar2File(DeviceHandle *handle, uint32_t address, int bufferId,
                                      const char *path) KRT_NOEXCEPT;

/**
 * Downloads the first KRTGetCharLen bytes of a file (KRTDownChar); bytes beyond are ignored.
 * @param[in] handle    the module.
 * @param[in] address   the module address of the frames.
 * @param[in] bufferId  the feature buffer, 1 or more.
 * @param[in] path      the file; NUL-terminated ANSI.
 * @return KRTDownChar's result; -7 when the file cannot be opened (or path is null); -8 when
 *         it holds fewer bytes than the template length (nothing sent); -4 when the template
 *         length is below 1 or memory runs out. Blocks as KRTDownChar does.
 */
KRT_EXPORT int KRT_API KRTDownCharFromFile(DeviceHandle *handle, uint32_t address, int bufferId,
                                           const char *path) KRT_NOEXCEPT;

/**
 * Uploads the module's 512-byte information page.
 * @param[in]  handle   the module.
 * @param[in]  address  the module address of the frames.
 * @param[out] data     512 bytes; no more are ever written.
 * @return as for KRTUpChar, with 512 in place of the template length; -2 also when fewer
 *         than 512 bytes arrived on any link (there is no count to tell a short page by);
 *         -4 for a null data (nothing sent). Blocks as KRTUpChar does.
 */
KRT_EXPORT int KRT_API KRTReadInfPage(DeviceHandle *handle, uint32_t address,
                                      unsigned char *data) KRT_NOEXCEPT;

/**
 * Uploads the image in the module's image buffer, rows in the order the module sends them.
 * @param[in]  handle     the module.
 * @param[in]  address    the module address of the frames.
 * @param[out] image      width x height bytes (KRTGetIMGLen); no more are ever written. On
 *                        the serial link each pixel keeps its top four bits (the low four are
 *                        0); with an odd pixel count the last pixel is 0.
 * @param[out] imageSize  the pixels that arrived, never more than width x height: over USB
 *                        the bytes the two reads brought (width x height when the module sent
 *                        the whole image; written as that before the read), over mass
 *                        storage width x height (written before the read), on the serial
 *                        link twice the packed bytes kept (written only when the end packet
 *                        arrived); a null pointer is skipped.
 * @return 0; -1 for a null image (nothing sent) or a failed send; -2 when the acknowledgement
 *         or a data packet did not arrive, when a data packet was an acknowledgement with a
 *         non-zero code (the image is still delivered), or when the module sent more than
 *         width x height / 2 packed bytes (the surplus is dropped); after a failed serial
 *         data phase the image holds the packed bytes that arrived; -3 when the
 *         acknowledgement was none; the module's code (serial link); -4 for a geometry with a
 *         side below 1 or a pixel count above INT_MAX / 2, or when memory runs out (nothing
 *         sent); a raw link's result; KRT_ERR_CANCELLED when KRTCancel ended it. Blocks
 *         (serial) as a command does for the acknowledgement, then up to 8 s for each data
 *         packet (header and rest) with no overall limit, plus up to 8 s of draining when the
 *         phase fails; or as the raw link's image read does.
 */
KRT_EXPORT int KRT_API KRTUpImage(DeviceHandle *handle, uint32_t address, unsigned char *image,
                                  int *imageSize) KRT_NOEXCEPT;

/**
 * Downloads an image into the module's image buffer. The rows travel in reverse order on
 * every link (the image's last row first), so an image read from a BMP file reaches the
 * module in the order KRTUpImage delivers.
 * @param[in] handle       the module.
 * @param[in] address      the module address of the frames.
 * @param[in] image        width x height bytes (KRTGetIMGLen).
 * @param[in] imageLength  the pixels the serial link sends (their packed half travels): 0 or
 *                         more; a count beyond the image sends the whole image. Not used by
 *                         the USB and mass-storage links, which send the whole image.
 * @return 0; -2 for a null image (nothing sent) or when the acknowledgement did not arrive;
 *         -1 when a send failed; -3 when the acknowledgement was none; the module's code
 *         (serial link); -4 for a negative imageLength on the serial link, a geometry with a
 *         side below 1 or a pixel count above INT_MAX / 2, or when memory runs out (nothing
 *         sent); a raw link's result; KRT_ERR_CANCELLED when KRTCancel ended it. On the
 *         serial link each data packet is followed by a pause of 8 ms (packets of 128 bytes
 *         or fewer) or 20 ms while the line sends it, and packets go out no faster than the
 *         line carries them: the data phase takes the larger of the two for each packet,
 *         about 7.7 s for the default image in 128-byte packets at 57600 baud, 3.8 s at
 *         115200, 2.3 s (the pauses) at 921600.
 */
KRT_EXPORT int KRT_API KRTDownImage(DeviceHandle *handle, uint32_t address,
                                    const unsigned char *image, int imageLength) KRT_NOEXCEPT;

/* ---- Host utilities: image geometry, BMP files, encodings, files, texts ------------------ */

/* None of these needs a module or a DeviceHandle; none blocks beyond its file I/O. Paths are
 * NUL-terminated ANSI (8-bit) strings; files are opened in binary mode. */

/**
 * Sets the process-wide image geometry (default 256 x 288) that every image buffer, BMP
 * function and image transfer uses. Any two values are stored, unchecked; the functions that
 * move pixels refuse a geometry they cannot use safely (negative, or
 * 1078 + width * height above INT_MAX): see KRTImgData2BMP.
 * @param width   pixels in a row.
 * @param height  rows.
 * @return 0.
 */
KRT_EXPORT int KRT_API KRTSetIMGLen(int width, int height) KRT_NOEXCEPT;

/**
 * Reads the image geometry.
 * @param[out] width    receives the width in pixels; a null pointer is skipped.
 * @param[out] height   receives the height in pixels; a null pointer is skipped.
 * @return 0.
 */
KRT_EXPORT int KRT_API KRTGetIMGLen(int *width, int *height) KRT_NOEXCEPT;

/**
 * Saves an image as an 8-bit grey-scale BMP file: a 1078-byte header (linear grey colour
 * table, bfSize the file's length, biSizeImage 0), then the rows without padding, the image's
 * last row first (so that viewers show the first row at the top). The file is 1078 + width *
 * height bytes (74806 for 256 x 288); it is a standard BMP when the width is a multiple of 4.
 * @param[in] image   width * height grey values, row after row (KRTGetIMGLen geometry).
 * @param path        the file to create or truncate.
 * @return 0; KRT_ERR_FILE_CREATE (-6) when the file cannot be created (or path is null);
 *         KRT_ERR_FILE_SIZE (-8) when a write failed (a full disk: a short file stays), or,
 *         before any file is touched, for a negative or too large geometry or a null image.
 */
KRT_EXPORT int KRT_API KRTImgData2BMP(const unsigned char *image, const char *path) KRT_NOEXCEPT;

/**
 * Reads the width * height pixel bytes that begin at offset 1078 of a file, in file order:
 * for a file written by KRTImgData2BMP the rows come back upside down (KRTDownImage reverses
 * them again). The header is not examined.
 * @param reserved         ignored.
 * @param path             the file to read.
 * @param[out] image       receives width * height bytes; after -8 it holds what was read.
 * @param[out] imageSize   receives width * height on success; a null pointer is skipped.
 * @return 0; KRT_ERR_FILE_CREATE (-6, not -7) when the file cannot be opened (or path is
 *         null); KRT_ERR_FILE_SIZE (-8) when the file holds fewer than 1078 + width * height
 *         bytes, or, before any file is touched, for a negative or too large geometry or a
 *         null image.
 */
KRT_EXPORT int KRT_API KRTGetImgDataFromBMP(int reserved, const char *path, unsigned char *image,
                                            int *imageSize) KRT_NOEXCEPT;

/**
 * Converts an 8-bit BMP file (pixels from offset 1078, rows padded to 4 bytes; the colour
 * table is skipped) to a 24-bit BMP file, mapping each pixel value v (v - 1 taken modulo 256)
 * to blue, green, red:
 * colorMap 0: (v, v - 1, 255); 1: (255, v - 1, v); any other: (v, 255, v - 1).
 * Rows keep their order; an input that ends early gives short rows and a result of 0. A
 * 24-bit input is copied unchanged. A biWidth of 0 or less, or a biHeight of 0 or less, gives
 * the converted 54-byte header alone (biSizeImage 0 for a biWidth of 0 or less).
 * Output size of an 8-bit input with rows: 54 + stride * biHeight bytes, where stride =
 * ((24 * biWidth + 31) / 32) * 4, the bytes of one 24-bit row padded to 4. The header
 * announces it whatever the input holds; an input that ends early still gives every row's
 * pad bytes (a 1078-byte input 3 pixels wide with a biHeight of 20000000 gives 60 MB). An
 * input whose output would exceed 4 GiB - 1 bytes (the 32-bit size fields) is refused with
 * -4 before anything is written.
 * Streams through fixed-size buffers and keeps no state between calls.
 * @param outputPath   the 24-bit file to create or truncate.
 * @param inputPath    the 8-bit (or 24-bit) file to read.
 * @param colorMap     the colour map, as above.
 * @return this function's own codes (not module codes): 0 done; 1 the input cannot be opened;
 *         2 the input does not begin with "BM"; 3 its biBitCount is neither 8 nor 24; 4 it is
 *         8-bit and compressed; -4 its output would not fit 4 GiB (above). For 1 to 4 and
 *         -4 no output is created or touched. 5 the output cannot be created, or a write to
 *         it failed (the partial output then stays).
 */
KRT_EXPORT int KRT_API KRTColorBMP(const char *outputPath, const char *inputPath,
                                   int colorMap) KRT_NOEXCEPT;

/* Buffer sizes of the encoders and decoders, for a caller to size with. Arguments are counts
 * of 0 or more; each result is exact for the largest output. */

/** Bytes of text, NUL included, that KRTByteTOBase64 writes for n bytes. */
#define KRT_BASE64_TEXT_SIZE(n) (4 * (((n) + 2) / 3) + 1)
/**
 * The most bytes KRTBase64TOByte writes for a text of c characters before its NUL: 3 per full
 * group of four, then 1 for a last group of one or two characters and 2 for one of three (a
 * lone final character yields a byte).
 */
#define KRT_BASE64_DECODED_MAX(c) (3 * ((c) / 4) + ((c) % 4 + 1) / 2)
/** Bytes of text, NUL included, that KRTByteToHexstr writes for n bytes. */
#define KRT_HEX_TEXT_SIZE(n) (2 * (n) + 1)
/** Bytes KRTHexstrToByte writes for a text of c characters before its NUL. */
#define KRT_HEX_DECODED_MAX(c) (((c) + 1) / 2)
/** The room KRTErr2Str needs for the text of any code, NUL included. */
#define KRT_ERROR_TEXT_SIZE 80

/**
 * Encodes bytes as Base64 text (RFC 4648: A-Z a-z 0-9 + /, '=' padding, no line breaks).
 * @param[in] data    length bytes.
 * @param length      byte count; 0 or less, or above 1610612733 (whose text length would
 *                    not be an int), gives an empty text.
 * @param[out] text   receives 4 * ceil(length / 3) characters and a NUL:
 *                    KRT_BASE64_TEXT_SIZE(length) bytes.
 *                    A null data gives an empty text; a null text is not written.
 * @return the number of characters written, the NUL not counted.
 */
KRT_EXPORT int KRT_API KRTByteTOBase64(const unsigned char *data, int length,
                                       char *text) KRT_NOEXCEPT;

/**
 * Decodes Base64 text in groups of four characters while a group's first character is not
 * the NUL. Nothing is rejected: a character outside the alphabet ('=' included) stands for 63
 * like '/'. A '=' as third character ends the decoding after one byte of its group, as fourth
 * after two. An incomplete last group is decoded as if '=' filled it to four characters;
 * nothing past the NUL is read.
 * @param[in] text     the NUL-terminated text.
 * @param[out] length  receives the byte count as well; a null pointer is skipped.
 * @param[out] data    receives up to 3 bytes per 4 characters: at most
 *                     KRT_BASE64_DECODED_MAX(strlen(text)) bytes.
 * @return the number of bytes written; 0 (nothing written) for a null text or data.
 */
KRT_EXPORT int KRT_API KRTBase64TOByte(const char *text, int *length,
                                       unsigned char *data) KRT_NOEXCEPT;

/**
 * Writes each byte as two upper-case hexadecimal digits ("%02X"), no separators.
 * @param[in] data    length bytes; null gives an empty text.
 * @param length      byte count; 0 or less gives an empty text.
 * @param[out] text   receives 2 * length characters and a NUL (KRT_HEX_TEXT_SIZE(length)
 *                    bytes); a null text is not written.
 * @return 0.
 */
KRT_EXPORT int KRT_API KRTByteToHexstr(const unsigned char *data, int length,
                                       char *text) KRT_NOEXCEPT;

/**
 * Converts hexadecimal text, two characters per byte, without validation: each character is
 * upper-cased (a-z only) and stands for its code minus 48 when at most '9', else minus 55 (8
 * bits; bytes 0x80-0xFF count as above '9'). For an odd length the NUL ends the last pair
 * and stands for 0xD0 ("ABC" gives AB D0). Texts of any length are converted.
 * @param[in] text     the NUL-terminated text.
 * @param[out] length  receives the byte count, ceil(characters / 2); 0 for a null text or
 *                     data (nothing written); a null pointer is skipped.
 * @param[out] data    receives the bytes: KRT_HEX_DECODED_MAX(strlen(text)).
 * @return 0.
 */
KRT_EXPORT int KRT_API KRTHexstrToByte(const char *text, int *length,
                                       unsigned char *data) KRT_NOEXCEPT;

/**
 * Creates or truncates a file and writes length bytes to it.
 * @param[in] data   length bytes.
 * @param length     byte count; 0 creates an empty file.
 * @param path       the file.
 * @return 0; KRT_ERR_FILE_CREATE (-6) when the file cannot be created (or path is null);
 *         KRT_ERR_FILE_SIZE (-8) when fewer bytes were written (a short file stays), or,
 *         before any file is touched, for a negative length or a null data with a positive
 *         length.
 */
KRT_EXPORT int KRT_API KRTWriteFile(const unsigned char *data, int length,
                                    const char *path) KRT_NOEXCEPT;

/**
 * Reads the first length bytes of a file; a longer file is read only that far.
 * @param[out] data  receives up to length bytes; after -8 it holds the bytes that were read.
 * @param length     byte count.
 * @param path       the file.
 * @return 0; KRT_ERR_FILE_OPEN (-7) when the file cannot be opened (or path is null);
 *         KRT_ERR_FILE_SIZE (-8) when the file is shorter, or, before any file is touched,
 *         for a negative length or a null data with a positive length.
 */
KRT_EXPORT int KRT_API KRTReadFile(unsigned char *data, int length, const char *path) KRT_NOEXCEPT;

/**
 * Copies the one-line message of a result code, NUL included, to text: Simplified Chinese in
 * code page 936 (GBK) when the system's default language is Chinese (PRC) (Windows:
 * GetSystemDefaultLangID() == 0x0804; Linux: the first set of LC_ALL, LC_MESSAGES, LANG
 * begins with "zh_CN"), English otherwise; decided anew on every call. Codes without a text
 * give "Unknown error" (Chinese: the text for unknown errors). The English texts are quoted
 * from the module's documentation, misspellings and trailing blanks included.
 * @param code        any result code.
 * @param[out] text   at least KRT_ERROR_TEXT_SIZE (80) bytes (the longest text, English 240,
 *                    is 79 bytes); a null text is not written.
 */
KRT_EXPORT void KRT_API KRTErr2Str(int code, char *text) KRT_NOEXCEPT;

/* ---- Window display ---------------------------------------------------------------------- */

/**
 * Paints an image into a window once, stretched to the window's client area (nothing is kept
 * for later repaints: call it again on WM_PAINT or Expose). The image becomes an 8-bit
 * grey-scale device-independent bitmap with a linear grey palette, which GDI stretches into
 * the window (StretchBlt, SRCCOPY). On Linux the window is drawn over the X protocol with
 * libxcb, which the library loads at the first call (libxcb.so.1; without it, or without a
 * display, the result is 21): scaled by nearest neighbour into the window's visual, depth and
 * pixel format. TrueColor visuals (16, 24, 30 and 32 bits) get each grey through the visual's
 * masks; DirectColor, PseudoColor and grey-scale visuals get the picture's grey levels as
 * read-only colours of the window's colour map, the nearest one standing in for a level a
 * full map cannot take, given back after the paint.
 *
 * Linux: the library paints on a connection of its own to the display named by
 * KRTSetDisplayName, or else by DISPLAY, and the window must be one of that display (a window
 * of another display is not found, or is some other window with the same id). The server
 * handles the requests of two connections in no order the library can see, so a program that
 * draws into the window itself (clears it, say) first makes its own requests reach the
 * server: it calls XSync(display, False) (XCB: waits for the reply of any request) before
 * this function. An XFlush only sends them: an XClearWindow not yet synced can land after
 * the picture and wipe it. The picture is on the server when the call returns. X errors of
 * the call are its own: they make the result 21 and never reach the application's X error
 * handler, which the library never touches; nothing of the library stays registered in Xlib,
 * so it may be unloaded at any time. Idle connections are kept for the next paint (a few,
 * closed when the library is unloaded); a child process after fork connects anew.
 *
 * Two threads may paint two windows at the same time.
 *
 * Blocks only while the system draws. Linux: two round trips to the X server (three on a
 * colour-map display) and the picture's transfer, about as long as the application's own
 * XPutImage of it: under a millisecond for 256 x 288 pixels on a local X server.
 *
 * @param[in] window  Windows: the HWND (painted through GetDC, so the window must belong to
 *                    this desktop); Linux: the X11 window id, cast to a pointer, of a window
 *                    on the display named by KRTSetDisplayName or DISPLAY.
 * @param[in] image   ImageWidth * ImageHeight grey values (KRTGetIMGLen), rows top to bottom,
 *                    not padded. Read only; the caller keeps it.
 * @return 0 when the image was painted (also when the client area is empty);
 *         21 (whose text is "Invalid fingerprint image") when painting failed: a null image, a
 *         window handle that names no window, or an image geometry with no pixels or of more
 *         than 2 GiB, all three without a message box and without drawing; memory for the
 *         bitmap that cannot be had (Windows: after the warning box "Error alloc memory!",
 *         caption "ErrorMessage", owned by the window); a device context, device bitmap or
 *         stretch that the system refuses; on Linux, no libxcb, no display, or a window that
 *         is gone or of a pixel format of less than 8 bits.
 */
KRT_EXPORT int KRT_API KRTShowFingerData(void *window, const unsigned char *image) KRT_NOEXCEPT;

/* ---- Extensions beyond the 51 module functions ------------------------------------------- */

/**
 * Sets the 4-byte password that every KRTOpenDeviceEx verifies (default 00 00 00 00), sent in
 * array order. The library keeps it only in memory.
 * @param[in] password  4 bytes.
 * @return 0, or KRT_ERR_PARAMETER for a null pointer (the setting is unchanged).
 */
KRT_EXPORT int KRT_API KRTSetOpenPassword(const unsigned char *password) KRT_NOEXCEPT;

/**
 * Maps COM port number comPort (1..16) to a device path. On Linux the default for COMn is
 * /dev/ttyS{n-1}; on Windows the default is the system name ("COMn", or "\\\\.\\COMn" as a
 * C string for ports above 9) and a path given here replaces it. A null path restores the
 * default. On both systems a path "tcp://HOST:PORT" or "rfc2217://HOST:PORT" makes the port a
 * module behind a serial device server: a TCP connection carrying raw bytes, or Telnet with the
 * COM port control of RFC 2217, over which the open sets the server's line to its baud rate,
 * 8 data bits, no parity and 2 stop bits. HOST is a name, an IPv4 address or an IPv6 address
 * in brackets. A connection refused, not up within 3 s or ended later is a line that is gone.
 * @param comPort  1..16.
 * @param path     the device path, copied; null restores the default.
 * @return 0, or KRT_ERR_PARAMETER for a port outside 1..16 or a path longer than the
 *         platform's limit (the mapping is unchanged).
 */
KRT_EXPORT int KRT_API KRTSetComPortName(int comPort, const char *path) KRT_NOEXCEPT;

/**
 * Names the X display that KRTShowFingerData paints on, as XOpenDisplay takes it (":1",
 * "host:0.0"); a null or empty name means the display that DISPLAY names when the paint
 * runs (the default). The name is copied; the paints that start afterwards use it, on any
 * thread. Windows has no display to name: there the call does nothing and returns 0.
 * @param[in] name  the display name, or null.
 * @return 0, or KRT_ERR_PARAMETER (-4) on Linux for a name longer than 255 bytes (the
 *         setting is unchanged).
 */
KRT_EXPORT int KRT_API KRTSetDisplayName(const char *name) KRT_NOEXCEPT;

/* -- Progress of long transfers -- */

/**
 * Called by the transfer functions as their data moves, on the caller's thread: after every
 * data packet received or sent on the serial link, and before (0 done) and after a raw
 * transfer of the USB and mass-storage links. bytesDone counts the bytes moved so far, never
 * more than bytesExpected: the template length, 512 for the information page, the packed
 * image (half the pixels) on the serial link, the pixels on the raw links, or the bytes a
 * download sends. It must not call back into the library.
 */
typedef void(KRT_API *KRTProgressCallback)(int bytesDone, int bytesExpected, void *context);

/**
 * Sets the process-wide progress callback of the transfer functions; a null callback turns
 * it off.
 * @param[in] callback  called as described for KRTProgressCallback, or null.
 * @param[in] context   handed to every call unchanged.
 * @return 0.
 */
KRT_EXPORT int KRT_API KRTSetProgressCallback(KRTProgressCallback callback,
                                              void *context) KRT_NOEXCEPT;

/* -- Cancelling a wait, progress and a frame trace per handle -- */

/**
 * Ends the call in progress on a handle: any wait of any link (the reply wait, a data phase,
 * the pauses of an image download and of KRTSetledsound, a frame waiting for the line, the
 * USB and mass-storage retry loops) ends and the call returns KRT_ERR_CANCELLED (-10): on the
 * serial link at once on Linux (the wait polls the handle's eventfd beside the port) and
 * within one byte's port time-out of 100 ms on Windows; on the USB link at once in its
 * control-request wait and within the current attempt of its retries; on the mass-storage
 * link when the request under way ends (at most its own time-out). With no call in progress
 * on the handle it does nothing: a cancel is never kept for a later call, and one delayed
 * until the next call began (preempted, or in a signal handler) ends only the call it saw. A
 * call that fails while a cancel for it stands returns -10. An open has no
 * handle yet and keeps its own short waits. The module is not told (a capture it began may
 * still wait for a finger).
 *
 * May be called from any thread and, on POSIX, from a signal handler: it only stores to a
 * lock-free atomic and wakes the waiting call; before any open it touches only static
 * storage. After a cancelled call the handle stays usable: the next command first passes
 * over what the module was still sending (see KRTOpenDeviceEx).
 *
 * @param handle  a handle of KRTOpenDeviceEx that is still open.
 * @return 0 for a live handle, KRT_ERR_SEND (-1) for any other pointer.
 */
KRT_EXPORT int KRT_API KRTCancel(DeviceHandle *handle) KRT_NOEXCEPT;

/**
 * The progress callback of one handle: as KRTProgressCallback, with the handle whose
 * transfer moves. Called on the thread that runs the transfer; it must not call back into the
 * library with the same handle.
 */
typedef void(KRT_API *KRTHandleProgressCallback)(DeviceHandle *handle, int bytesDone,
                                                 int bytesExpected, void *context);

/**
 * Sets the progress callback of one handle's transfers, used for that handle instead of the
 * process-wide callback of KRTSetProgressCallback; a null callback turns it off (the
 * process-wide one then applies again). Each thread may set its own handle's callback while
 * other handles transfer; it is set between the calls on that handle, not during one.
 * @param handle    a handle of KRTOpenDeviceEx that is still open.
 * @param callback  called as described for KRTHandleProgressCallback, or null.
 * @param context   handed to every call unchanged.
 * @return 0 for a live handle, KRT_ERR_SEND (-1) for any other pointer (nothing is set).
 */
KRT_EXPORT int KRT_API KRTSetHandleProgressCallback(DeviceHandle *handle,
                                                    KRTHandleProgressCallback callback,
                                                    void *context) KRT_NOEXCEPT;

/** Direction of a traced block: sent by the host. */
#define KRT_TRACE_SENT 0
/** Direction of a traced block: received from the module. */
#define KRT_TRACE_RECEIVED 1

/**
 * The frame trace of one handle: called with every whole frame sent (direction
 * KRT_TRACE_SENT) and received (KRT_TRACE_RECEIVED, also a frame that fails its checks, so
 * that a user can see what the module said), and with each raw data block of the USB and
 * mass-storage links. bytes is valid only during the call. Called on the thread that runs
 * the exchange; it must not call back into the library with the same handle.
 */
typedef void(KRT_API *KRTTraceCallback)(DeviceHandle *handle, int direction,
                                        const unsigned char *bytes, int length, void *context);

/**
 * Sets the frame trace of one handle; a null callback turns it off. Costs nothing when unset
 * (one test of a pointer per frame). Set between the calls on that handle, not during one.
 * Over the mass-storage link each request's data is one block: a command frame, a reply
 * read (as many bytes as the storage stack moved), a half image.
 * @param handle    a handle of KRTOpenDeviceEx that is still open.
 * @param callback  called as described for KRTTraceCallback, or null.
 * @param context   handed to every call unchanged.
 * @return 0 for a live handle, KRT_ERR_SEND (-1) for any other pointer (nothing is set).
 */
KRT_EXPORT int KRT_API KRTSetTraceCallback(DeviceHandle *handle, KRTTraceCallback callback,
                                           void *context) KRT_NOEXCEPT;

/* -- Library version and the reason of the last failure -- */

/**
 * The version of the library that is loaded, so that a program can report which DLL or
 * shared library it runs with (KRT_VERSION_* give the version of the header it was compiled
 * with). Needs no module and never blocks.
 * @return KRT_VERSION_MAJOR * 10000 + KRT_VERSION_MINOR * 100 + KRT_VERSION_PATCH of the
 *         library's build: 10203 for version 1.2.3.
 */
KRT_EXPORT int KRT_API KRTGetVersion(void) KRT_NOEXCEPT;

/**
 * Why the last system call of the library failed on the calling thread: the operating
 * system's error code (errno on Linux, GetLastError() on Windows) and its text. Ask right
 * after a function returned KRT_ERR_SEND (-1) to learn why a port did not open: on Linux
 * ENOENT for a missing port, ENOTTY for a file that is no terminal, EWOULDBLOCK for a port
 * another program (or handle) has open, EACCES for missing permission; on Windows
 * ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED and the like. For a network port (see
 * KRTSetComPortName): ECONNREFUSED or ETIMEDOUT (Windows: WSAECONNREFUSED, WSAETIMEDOUT), and
 * for a host name that does not resolve the resolver's code (Linux: getaddrinfo's, negative,
 * such as EAI_NONAME, with its text; Windows: WSAHOST_NOT_FOUND). An open that the library
 * refuses before any system call (a COM port number outside 1..16, a baud multiplier below 1,
 * an unknown device type) gives ERROR_INVALID_PARAMETER (87; Linux EINVAL), and a USB open
 * that finds no module of the driver, or fewer than deviceIndex + 1, gives
 * ERROR_DEVICE_NOT_CONNECTED (1167; Linux ENODEV); for these the text is the library's own
 * reason, in English, which says what to do and, for the refused ones, that the system did
 * not fail. A later failure replaces the code; calls that succeed leave it, and each thread
 * has its own. Needs no module, never blocks.
 * @param[out] text  receives the system's text for the code in the system's language (empty
 *                   for 0), cut to size - 1 bytes and always NUL-terminated when size is 1 or
 *                   more (256 bytes hold every text); null, or a size of 0 or less, stores
 *                   nothing.
 * @param size       bytes of text.
 * @return the error code; 0 when nothing of the above has failed on this thread.
 */
KRT_EXPORT int KRT_API KRTGetLastOsError(char *text, int size) KRT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KRT_H */
