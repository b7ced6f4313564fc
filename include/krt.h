/*
 * krt.h - host library for a fingerprint module (image sensor, feature extractor, matcher,
 * feature buffers and a template library in flash) reached over a serial port, a USB bulk
 * link or a USB mass-storage link, plus host utilities that need no module.
 *
 * Conventions for every function below:
 * - Results are plain integers; see the KRT_* result codes. Nothing throws and there is no
 *   error state to query. Out-parameters are written only on the paths each function names.
 * - Every buffer belongs to the caller. The library allocates only the DeviceHandle (freed by
 *   KRTCloseDeviceEx) and short-lived working copies.
 * - Device functions block the calling thread until the module answers or the wait named in
 *   their documentation runs out. The library holds no locks: callers serialise their calls.
 * - Multi-byte numbers on the wire are big-endian; callers never see that.
 */
#ifndef KRT_H
#define KRT_H

#include <stdint.h>

#include "krt_version.h"

/* Calling convention of every exported function: __stdcall on 32-bit Windows. */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define KRT_API __stdcall
#else
#define KRT_API
#endif

#if defined(KRT_BUILDING_LIBRARY) && !defined(_WIN32)
#define KRT_EXPORT __attribute__((visibility("default")))
#else
#define KRT_EXPORT
#endif

#ifdef __cplusplus
#define KRT_NOEXCEPT noexcept
extern "C" {
#else
#define KRT_NOEXCEPT
#endif

/** The link a module is reached over. */
typedef enum DeviceType {
    DEVICE_USB = 0,   /**< USB bulk link through the module's own driver */
    DEVICE_COM = 1,   /**< serial COM port */
    DEVICE_UDISK = 2  /**< USB mass-storage disk driven with vendor SCSI commands */
} DeviceType;

/** Result codes. 1 to 255 are the module's confirmation codes, passed on unchanged. */
enum {
    KRT_OK = 0,                   /**< success (the module's confirmation code 0) */
    KRT_ERR_SEND = -1,            /**< sending failed, a link open failed, or a null buffer */
    KRT_ERR_RECEIVE = -2,         /**< no acceptable reply within the wait */
    KRT_ERR_REPLY = -3,           /**< the reply is not the expected packet */
    KRT_ERR_PARAMETER = -4,       /**< a parameter check failed; nothing was sent */
    KRT_ERR_SECURITY_LEVEL = -5,  /**< has a text only; no function returns it */
    KRT_ERR_FILE_CREATE = -6,     /**< a file cannot be created */
    KRT_ERR_FILE_OPEN = -7,       /**< a file cannot be opened for reading */
    KRT_ERR_FILE_SIZE = -8,       /**< fewer bytes written or read than required */
    KRT_ERR_MEMORY = -9           /**< has a text only; no function returns it */
};

/** Opaque record behind every module handle. Null or (DeviceHandle *)-1 means no module. */
typedef struct DeviceHandle DeviceHandle;

/* ---- Opening, closing and password check ------------------------------------------------ */

/**
 * Opens a module and verifies the open password (see KRTSetOpenPassword) at address
 * 0xFFFFFFFF. If the first attempt fails for any reason, what it opened is closed and the
 * open is tried once more with every instruction code shifted by 0x30; that result is final
 * and the shift then applies to every later command of the process.
 *
 * @param[out] handleOut     receives the new handle, or null. After a failed second attempt
 *                           whose link opened it may hold an open handle that the caller
 *                           must close with KRTCloseDeviceEx.
 * @param deviceType         a DeviceType.
 * @param comPort            DEVICE_COM: port number 1..16 (COM1..COM16).
 * @param baudMultiplier     DEVICE_COM: baud rate in units of 9600 (12 gives 115200).
 * @param packetSizeCode     0..3: data packets of 32 << code bytes (32, 64, 128, 256).
 * @param deviceIndex        DEVICE_USB, DEVICE_UDISK: 0-based index among the modules found.
 * @return 0 when open; KRT_ERR_PARAMETER for a null handleOut or a packetSizeCode outside
 *         0..3 (nothing is opened); -1 when the link open failed or deviceType is unknown;
 *         otherwise the password check's result (-1, -2, -3 or the module's code).
 *         Blocks up to about 1 s per attempt while the module does not answer.
 */
KRT_EXPORT int KRT_API KRTOpenDeviceEx(DeviceHandle **handleOut, int deviceType, int comPort,
                                       int baudMultiplier, int packetSizeCode,
                                       int deviceIndex) KRT_NOEXCEPT;

/**
 * Closes the handle's operating-system handles and frees it.
 * @return 1 for a null or -1 handle (nothing done), 0 when closed, -1 for a record of
 *         unknown type (left alone).
 */
KRT_EXPORT int KRT_API KRTCloseDeviceEx(DeviceHandle *handle) KRT_NOEXCEPT;

/**
 * Verifies a 4-byte password with the module (reply wait 1000 ms).
 * @param[in,out] password   4 bytes, sent in array order. When a reply arrives, byte 0 is
 *                           overwritten with the current instruction-code offset (0 or 0x30);
 *                           on -1 and -2 it is left unchanged.
 * @return the module's confirmation code (0: the password matches), -1, -2, -3, or
 *         KRT_ERR_PARAMETER for a null password (nothing sent).
 */
KRT_EXPORT int KRT_API KRTVfyPwd(DeviceHandle *handle, uint32_t address,
                                 unsigned char *password) KRT_NOEXCEPT;

/* ---- Capture, enrolment and matching ----------------------------------------------------- */

/**
 * Asks the module to capture a finger image into its image buffer. Waits up to 160 s for the
 * reply on the serial link.
 * @return 0, the module's code (2: no finger on the sensor), -1, -2 or -3.
 */
KRT_EXPORT int KRT_API KRTGetImage(DeviceHandle *handle, uint32_t address) KRT_NOEXCEPT;

/* ---- Extensions beyond the 51 module functions ------------------------------------------- */

/**
 * Sets the 4-byte password that every KRTOpenDeviceEx verifies (default 00 00 00 00), sent in
 * array order. The library keeps it only in memory.
 * @return 0, or KRT_ERR_PARAMETER for a null pointer (the setting is unchanged).
 */
KRT_EXPORT int KRT_API KRTSetOpenPassword(const unsigned char *password) KRT_NOEXCEPT;

/**
 * Maps COM port number comPort (1..16) to a device path. On Linux the default for COMn is
 * /dev/ttyS{n-1}; on Windows the default is the system name (COMn, \\.\COMn) and a path given
 * here replaces it. A null path restores the default.
 * @return 0, or KRT_ERR_PARAMETER for a port outside 1..16 or a path longer than the
 *         platform's limit (the mapping is unchanged).
 */
KRT_EXPORT int KRT_API KRTSetComPortName(int comPort, const char *path) KRT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KRT_H */
