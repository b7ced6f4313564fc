// SPDX-License-Identifier: MIT
// The C# binding of krt: Krt.Native declares every function of krt.h as it is; Krt.Module
// opens a module and raises exceptions for the library's result codes.
//
// The library is loaded as "krt": krt.dll on Windows (the 32-bit DLL for a 32-bit process,
// the 64-bit one for a 64-bit process), libkrt.so on Linux (mono: the libkrt-dev link, or a
// dllmap of "krt" to libkrt.so.1 as in Krt.dll.config).
using System;
using System.Collections.Generic;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Krt
{
    /// <summary>The functions of krt.h, one declaration each, with the header's types.</summary>
    /// <remarks>Buffers are byte arrays the caller sizes as krt.h says; an int out-parameter
    /// that krt.h allows to be null is still always given here. Text the library writes
    /// arrives as bytes (English, or code page 936 on a Chinese system).</remarks>
    public static class Native
    {
        public const string Library = "krt";
        // krt.h's KRT_API: every export and callback is __stdcall on 32-bit Windows; elsewhere
        // the platform has one convention, which StdCall then names.
        public const CallingConvention Convention = CallingConvention.StdCall;

        public const int DEVICE_USB = 0, DEVICE_COM = 1, DEVICE_UDISK = 2;
        public const int KRT_OK = 0, KRT_ERR_SEND = -1, KRT_ERR_RECEIVE = -2, KRT_ERR_REPLY = -3,
            KRT_ERR_PARAMETER = -4, KRT_ERR_SECURITY_LEVEL = -5, KRT_ERR_FILE_CREATE = -6,
            KRT_ERR_FILE_OPEN = -7, KRT_ERR_FILE_SIZE = -8, KRT_ERR_MEMORY = -9,
            KRT_ERR_CANCELLED = -10;
        public const int KRT_RANDOM_DATA_MAX = 52, KRT_ERROR_TEXT_SIZE = 80;
        public const int KRT_TRACE_SENT = 0, KRT_TRACE_RECEIVED = 1;
        public const uint Address = 0xFFFFFFFF;

        public static int Base64TextSize(int n) { return 4 * ((n + 2) / 3) + 1; }
        public static int Base64DecodedMax(int c) { return 3 * (c / 4) + (c % 4 + 1) / 2; }
        public static int HexTextSize(int n) { return 2 * n + 1; }
        public static int HexDecodedMax(int c) { return (c + 1) / 2; }

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate void ProgressCallback(int bytesDone, int bytesExpected, IntPtr context);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate void HandleProgressCallback(IntPtr handle, int bytesDone,
                                                    int bytesExpected, IntPtr context);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate void TraceCallback(IntPtr handle, int direction, IntPtr bytes,
                                           int length, IntPtr context);

        // Opening, closing and password check
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTOpenDeviceEx")]
        public static extern int KRTOpenDeviceEx(out IntPtr handleOut, int deviceType,
            int comPort, int baudMultiplier, int packetSizeCode, int deviceIndex);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTCloseDeviceEx")]
        public static extern int KRTCloseDeviceEx(IntPtr handle);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTVfyPwd")]
        public static extern int KRTVfyPwd(IntPtr handle, uint address, [In, Out] byte[] password);

        // Mass-storage modules
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetUDiskNum")]
        public static extern int KRTGetUDiskNum([Out] int[] letters);

        // Capture, enrolment and matching
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetImage")]
        public static extern int KRTGetImage(IntPtr handle, uint address);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGenChar")]
        public static extern int KRTGenChar(IntPtr handle, uint address, int bufferId);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTMatch")]
        public static extern int KRTMatch(IntPtr handle, uint address, out int score);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSearch")]
        public static extern int KRTSearch(IntPtr handle, uint address, int bufferId,
            int startPage, int pageCount, out int pageId, out int score);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTHighSpeedSearch")]
        public static extern int KRTHighSpeedSearch(IntPtr handle, uint address, int bufferId,
            int startPage, int pageCount, out int pageId, out int score);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTRegModule")]
        public static extern int KRTRegModule(IntPtr handle, uint address);

        // Template library
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTStoreChar")]
        public static extern int KRTStoreChar(IntPtr handle, uint address, int bufferId,
            int pageId);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTLoadChar")]
        public static extern int KRTLoadChar(IntPtr handle, uint address, int bufferId, int pageId);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTDelChar")]
        public static extern int KRTDelChar(IntPtr handle, uint address, int startPage,
            int pageCount);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTEmpty")]
        public static extern int KRTEmpty(IntPtr handle, uint address);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTTemplateNum")]
        public static extern int KRTTemplateNum(IntPtr handle, uint address, out int count);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTReadIndexTable")]
        public static extern int KRTReadIndexTable(IntPtr handle, uint address, int indexPage,
            [Out] byte[] table);

        // Module configuration and system
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetBaud")]
        public static extern int KRTSetBaud(IntPtr handle, uint address, int baud);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetSecurLevel")]
        public static extern int KRTSetSecurLevel(IntPtr handle, uint address, int level);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetPacketSize")]
        public static extern int KRTSetPacketSize(IntPtr handle, uint address, int sizeCode);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetBLS")]
        public static extern int KRTSetBLS(IntPtr handle, uint address, int baud, int level,
            int sizeCode);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetPwd")]
        public static extern int KRTSetPwd(IntPtr handle, uint address, [In] byte[] password);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTReadInfo")]
        public static extern int KRTReadInfo(IntPtr handle, uint address, int notePage,
            [Out] byte[] data);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTWriteInfo")]
        public static extern int KRTWriteInfo(IntPtr handle, uint address, int notePage,
            [In] byte[] data);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetRandomData")]
        public static extern int KRTGetRandomData(IntPtr handle, uint address, [Out] byte[] random);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTDoUserDefine")]
        public static extern int KRTDoUserDefine(IntPtr handle, uint address, int subCode,
            int value);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetledsound")]
        public static extern int KRTSetledsound(IntPtr handle, uint address, int pattern4,
            int pattern3, int pattern5, int startMask, int steps);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTBurnCode")]
        public static extern int KRTBurnCode(IntPtr handle, uint address, int value, int flag,
            int reserved);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTClearT7nFLAG")]
        public static extern int KRTClearT7nFLAG(IntPtr handle, uint address);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSleep")]
        public static extern int KRTSleep(IntPtr handle, uint address);

        // Template, information-page and image transfer
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetCharLen")]
        public static extern int KRTSetCharLen(int length);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetCharLen")]
        public static extern int KRTGetCharLen(out int length);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTUpChar")]
        public static extern int KRTUpChar(IntPtr handle, uint address, int bufferId,
            [Out] byte[] data, out int length);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTDownChar")]
        public static extern int KRTDownChar(IntPtr handle, uint address, int bufferId,
            [In] byte[] data, int length);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTUpChar2File")]
        public static extern int KRTUpChar2File(IntPtr handle, uint address, int bufferId,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTDownCharFromFile")]
        public static extern int KRTDownCharFromFile(IntPtr handle, uint address, int bufferId,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTReadInfPage")]
        public static extern int KRTReadInfPage(IntPtr handle, uint address, [Out] byte[] data);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTUpImage")]
        public static extern int KRTUpImage(IntPtr handle, uint address, [Out] byte[] image,
            out int imageSize);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTDownImage")]
        public static extern int KRTDownImage(IntPtr handle, uint address, [In] byte[] image,
            int imageLength);

        // Host utilities: image geometry, BMP files, encodings, files, texts
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetIMGLen")]
        public static extern int KRTSetIMGLen(int width, int height);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetIMGLen")]
        public static extern int KRTGetIMGLen(out int width, out int height);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTImgData2BMP")]
        public static extern int KRTImgData2BMP([In] byte[] image,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetImgDataFromBMP")]
        public static extern int KRTGetImgDataFromBMP(int reserved,
            [MarshalAs(UnmanagedType.LPStr)] string path, [Out] byte[] image, out int imageSize);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTColorBMP")]
        public static extern int KRTColorBMP([MarshalAs(UnmanagedType.LPStr)] string outputPath,
            [MarshalAs(UnmanagedType.LPStr)] string inputPath, int colorMap);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTByteTOBase64")]
        public static extern int KRTByteTOBase64([In] byte[] data, int length, [Out] byte[] text);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTBase64TOByte")]
        public static extern int KRTBase64TOByte([In] byte[] text, out int length,
            [Out] byte[] data);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTByteToHexstr")]
        public static extern int KRTByteToHexstr([In] byte[] data, int length, [Out] byte[] text);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTHexstrToByte")]
        public static extern int KRTHexstrToByte([In] byte[] text, out int length,
            [Out] byte[] data);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTWriteFile")]
        public static extern int KRTWriteFile([In] byte[] data, int length,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTReadFile")]
        public static extern int KRTReadFile([Out] byte[] data, int length,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTErr2Str")]
        public static extern void KRTErr2Str(int code, [Out] byte[] text);

        // Window display
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTShowFingerData")]
        public static extern int KRTShowFingerData(IntPtr window, [In] byte[] image);
        // The window display's X display name (null: DISPLAY):
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetDisplayName")] public static extern int KRTSetDisplayName([MarshalAs(UnmanagedType.LPStr)] string name);

        // Extensions beyond the module functions
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetOpenPassword")]
        public static extern int KRTSetOpenPassword([In] byte[] password);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetComPortName")]
        public static extern int KRTSetComPortName(int comPort,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetProgressCallback")]
        public static extern int KRTSetProgressCallback(ProgressCallback callback, IntPtr context);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTCancel")]
        public static extern int KRTCancel(IntPtr handle);
        [DllImport(Library, CallingConvention = Convention,
                   EntryPoint = "KRTSetHandleProgressCallback")]
        public static extern int KRTSetHandleProgressCallback(IntPtr handle,
            HandleProgressCallback callback, IntPtr context);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetTraceCallback")]
        public static extern int KRTSetTraceCallback(IntPtr handle, TraceCallback callback,
            IntPtr context);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetVersion")]
        public static extern int KRTGetVersion();
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetLastOsError")]
        public static extern int KRTGetLastOsError([Out] byte[] text, int size);
    }

    /// <summary>A result of the library other than success.</summary>
    public class KrtException : Exception
    {
        public int Code { get; private set; }
        public string Text { get; private set; }
        public string Function { get; private set; }

        public KrtException(int code, string function)
            : this(code, Host.ErrorText(code), function) { }

        public KrtException(int code, string text, string function)
            : base((function != null ? function + ": " : "") + text.Trim() + " (" + code + ")")
        {
            Code = code;
            Text = text;
            Function = function;
        }

        internal static KrtException For(int code, string function)
        {
            switch (code) {
                case 2: return new NoFingerException(code, function);
                case 8: return new NoMatchException(code, function);
                case 9: return new NotFoundException(code, function);
                case 19: return new WrongPasswordException(code, function);
                case Native.KRT_ERR_CANCELLED: return new CancelledException(code, function);
                default: return new KrtException(code, function);
            }
        }

        internal static void Check(int code, string function)
        {
            if (code != Native.KRT_OK) throw For(code, function);
        }
    }

    /// <summary>An open found no module: the port did not open (-1, OsError tells why) or
    /// nothing answered (-2).</summary>
    public class NoModuleException : KrtException
    {
        public int OsError { get; private set; }
        public NoModuleException(int code, string function, int osError, string detail)
            : base(code, Host.ErrorText(code) + detail, function) { OsError = osError; }
    }
    /// <summary>No finger on the sensor (2).</summary>
    public class NoFingerException : KrtException
    {
        public NoFingerException(int code, string function) : base(code, function) { }
    }
    /// <summary>The two feature buffers do not match (8); Score is the module's.</summary>
    public class NoMatchException : KrtException
    {
        public int Score { get; internal set; }
        public NoMatchException(int code, string function) : base(code, function) { }
    }
    /// <summary>The search found no template (9).</summary>
    public class NotFoundException : KrtException
    {
        public NotFoundException(int code, string function) : base(code, function) { }
    }
    /// <summary>The module refuses the password (19).</summary>
    public class WrongPasswordException : KrtException
    {
        public WrongPasswordException(int code, string function) : base(code, function) { }
    }
    /// <summary>The call was ended by Module.Cancel (-10); the module stays usable.</summary>
    public class CancelledException : KrtException
    {
        public CancelledException(int code, string function) : base(code, function) { }
    }

    /// <summary>Host utilities and the process-wide settings.</summary>
    public static class Host
    {
        // The image geometry and the template length size every image and template buffer:
        // the binding's transfers hold this lock for reading, a change holds it for writing.
        internal static readonly ReaderWriterLockSlim Sizes =
            new ReaderWriterLockSlim(LockRecursionPolicy.SupportsRecursion);

        /// <summary>The library's message of a result code (English, or Chinese on a
        /// Chinese system).</summary>
        public static string ErrorText(int code)
        {
            var text = new byte[Native.KRT_ERROR_TEXT_SIZE];
            Native.KRTErr2Str(code, text);
            return Decode(text);
        }

        public static string Decode(byte[] text)
        {
            int length = Array.IndexOf(text, (byte)0);
            if (length < 0) length = text.Length;
            bool ascii = true;
            for (int i = 0; i < length; ++i) ascii &= text[i] < 0x80;
            if (!ascii) {
                try {
                    return Encoding.GetEncoding(936).GetString(text, 0, length);
                } catch (Exception) {  // no code page 936 here
                }
            }
            return Encoding.GetEncoding("iso-8859-1").GetString(text, 0, length);
        }

        public static Version LibraryVersion()
        {
            int v = Native.KRTGetVersion();
            return new Version(v / 10000, v / 100 % 100, v % 100);
        }

        public static void ImageSize(out int width, out int height)
        {
            Native.KRTGetIMGLen(out width, out height);
        }

        public static void SetImageSize(int width, int height)
        {
            if (width < 1 || height < 1) throw new ArgumentOutOfRangeException("width");
            Sizes.EnterWriteLock();
            try { Native.KRTSetIMGLen(width, height); } finally { Sizes.ExitWriteLock(); }
        }

        public static int TemplateLength()
        {
            int length;
            Native.KRTGetCharLen(out length);
            return length;
        }

        public static string ToBase64(byte[] data)
        {
            var text = new byte[Native.Base64TextSize(data.Length)];
            int count = Native.KRTByteTOBase64(Room(data), data.Length, text);
            return Encoding.ASCII.GetString(text, 0, count);
        }

        public static byte[] FromBase64(string text)
        {
            byte[] raw = Terminated(text);
            var data = new byte[Math.Max(Native.Base64DecodedMax(raw.Length - 1), 1)];
            int length;
            int count = Native.KRTBase64TOByte(raw, out length, data);
            Array.Resize(ref data, count);
            return data;
        }

        public static string ToHex(byte[] data)
        {
            var text = new byte[Native.HexTextSize(data.Length)];
            Native.KRTByteToHexstr(Room(data), data.Length, text);
            return Encoding.ASCII.GetString(text, 0, 2 * data.Length);
        }

        public static byte[] FromHex(string text)
        {
            byte[] raw = Terminated(text);
            var data = new byte[Math.Max(Native.HexDecodedMax(raw.Length - 1), 1)];
            int length;
            Native.KRTHexstrToByte(raw, out length, data);
            Array.Resize(ref data, Math.Max(0, Math.Min(length, data.Length)));
            return data;
        }

        // Never a null pointer: an empty array is passed as one byte.
        internal static byte[] Room(byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            return data.Length > 0 ? data : new byte[1];
        }

        // 8-bit text up to its first NUL, NUL-terminated: the library reads that far and the
        // output is sized by it.
        static byte[] Terminated(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            int end = text.IndexOf('\0');
            if (end >= 0) text = text.Substring(0, end);
            byte[] raw = Encoding.GetEncoding("iso-8859-1").GetBytes(text);
            Array.Resize(ref raw, raw.Length + 1);
            return raw;
        }
    }

    /// <summary>An open module. Calls from several threads take turns; Cancel ends the call
    /// in progress from any thread; Dispose closes.</summary>
    /// <remarks>The open password and the COM port names are process-wide: opens through
    /// this class take turns, and a device path is opened as COM16, whose name is the
    /// default again afterwards.</remarks>
    public sealed class Module : IDisposable
    {
        static readonly object Opening = new object();  // the open password and port names
        const int BorrowedPort = 16;  // stands for a device path during its open

        readonly object state = new object();
        readonly object calls = new object();
        IntPtr handle;
        Exception raised;  // of a callback, thrown by the call that ran it
        int caller = -1;  // the managed thread id of the call in progress
        int cancels;  // Cancel calls so far, for the loop of Capture
        // The delegates the library holds, kept from the garbage collector; never read.
#pragma warning disable 414
        Native.HandleProgressCallback progress;
        Native.TraceCallback trace;
#pragma warning restore 414

        public uint Address { get; private set; }

        Module(IntPtr handle, uint address)
        {
            this.handle = handle;
            Address = address;
        }

        ~Module() { Close(); }

        /// <summary>Opens a module on a serial port: "COM3", "3" or a device path.</summary>
        public static Module Open(string port, int baud = 57600, byte[] password = null,
                                  int packetSize = 128, uint address = Native.Address)
        {
            if (port == null) throw new ArgumentNullException("port");
            int number;
            string digits = port.StartsWith("COM", StringComparison.OrdinalIgnoreCase)
                ? port.Substring(3) : port;
            bool numbered = int.TryParse(digits, out number) && number >= 1;
            if (numbered && number <= 16)
                return OpenPort(number, null, baud, password, packetSize, address, port);
            string path = port;
            if (numbered && Environment.OSVersion.Platform == PlatformID.Win32NT)
                path = @"\\.\COM" + number;  // COM17 and above only by their device name
            return OpenPort(BorrowedPort, path, baud, password, packetSize, address, port);
        }

        /// <summary>Opens a module on COM port comPort (1..16).</summary>
        public static Module Open(int comPort, int baud = 57600, byte[] password = null,
                                  int packetSize = 128, uint address = Native.Address)
        {
            if (comPort < 1 || comPort > 16) throw new ArgumentOutOfRangeException("comPort");
            return OpenPort(comPort, null, baud, password, packetSize, address, "COM" + comPort);
        }

        static Module OpenPort(int comPort, string path, int baud, byte[] password,
                               int packetSize, uint address, string name)
        {
            if (baud % 9600 != 0 || baud / 9600 < 1 || baud / 9600 > 12)
                throw new ArgumentOutOfRangeException("baud", "a multiple of 9600 up to 115200");
            int sizeCode = Array.IndexOf(new[] { 32, 64, 128, 256 }, packetSize);
            if (sizeCode < 0)
                throw new ArgumentOutOfRangeException("packetSize", "32, 64, 128 or 256");
            byte[] secret = password ?? new byte[4];
            if (secret.Length != 4)
                throw new ArgumentException("a password is 4 bytes", "password");
            IntPtr opened;
            int code, osError = 0;
            var osText = new byte[256];
            lock (Opening) {
                KrtException.Check(Native.KRTSetOpenPassword(secret), "KRTSetOpenPassword");
                if (path != null && Native.KRTSetComPortName(comPort, path) != Native.KRT_OK)
                    throw new ArgumentException("the port name is too long", "port");
                try {
                    code = Native.KRTOpenDeviceEx(out opened, Native.DEVICE_COM, comPort,
                                                  baud / 9600, sizeCode, 0);
                    if (code == Native.KRT_ERR_SEND)
                        osError = Native.KRTGetLastOsError(osText, osText.Length);
                } finally {
                    if (path != null) Native.KRTSetComPortName(comPort, null);
                }
            }
            if (code != Native.KRT_OK) {
                if (opened != IntPtr.Zero) Native.KRTCloseDeviceEx(opened);  // a second attempt's
                if (code == Native.KRT_ERR_SEND || code == Native.KRT_ERR_RECEIVE) {
                    string reason = osError != 0 ? ": " + Host.Decode(osText) : "";
                    throw new NoModuleException(code, "KRTOpenDeviceEx", osError,
                                                " on " + name + reason);
                }
                throw KrtException.For(code, "KRTOpenDeviceEx");
            }
            return new Module(opened, address);
        }

        public bool IsClosed { get { return handle == IntPtr.Zero; } }

        /// <summary>Closes the module; a call in progress on another thread is cancelled and
        /// waited for.</summary>
        public void Close()
        {
            RefuseCallback();
            while (!Monitor.TryEnter(calls, 50)) Cancel();
            try {
                lock (state) {
                    if (handle != IntPtr.Zero) Native.KRTCloseDeviceEx(handle);
                    handle = IntPtr.Zero;
                }
                progress = null;
                trace = null;
            } finally {
                Monitor.Exit(calls);
            }
            GC.SuppressFinalize(this);
        }

        public void Dispose() { Close(); }

        /// <summary>Ends the call in progress on this module (it throws
        /// CancelledException); with none in progress nothing happens.</summary>
        public void Cancel()
        {
            lock (state) {
                ++cancels;
                if (handle != IntPtr.Zero) Native.KRTCancel(handle);
            }
        }

        int Call(Func<IntPtr, int> call)
        {
            int code;
            RefuseCallback();
            lock (calls) {
                if (handle == IntPtr.Zero) throw new ObjectDisposedException("Krt.Module");
                raised = null;
                caller = Thread.CurrentThread.ManagedThreadId;
                try {
                    code = call(handle);
                } finally {
                    caller = -1;
                }
                if (raised != null) {
                    Exception error = raised;
                    raised = null;
                    ExceptionDispatchInfo.Capture(error).Throw();
                }
            }
            return code;
        }

        // A callback runs inside a call of its module: the library takes no second call on
        // the handle then, and closing it would free it under the call.
        void RefuseCallback()
        {
            if (caller == Thread.CurrentThread.ManagedThreadId)
                throw new InvalidOperationException("a callback must not call its own module");
        }

        void Run(string function, Func<IntPtr, int> call)
        {
            KrtException.Check(Call(call), function);
        }

        public void GetImage() { Run("KRTGetImage", h => Native.KRTGetImage(h, Address)); }

        /// <summary>GetImage, asked again while no finger is there until timeout; a Cancel
        /// meanwhile ends it with CancelledException, between two captures too.</summary>
        public void Capture(TimeSpan timeout)
        {
            DateTime deadline = DateTime.UtcNow + timeout;
            int before;
            lock (state) before = cancels;
            while (true) {
                try {
                    GetImage();
                    return;
                } catch (NoFingerException) {
                    if (DateTime.UtcNow >= deadline) throw;
                }
                Thread.Sleep(50);
                lock (state) {
                    if (cancels != before)
                        throw new CancelledException(Native.KRT_ERR_CANCELLED, "KRTGetImage");
                }
            }
        }

        public void GenChar(int buffer)
        {
            Run("KRTGenChar", h => Native.KRTGenChar(h, Address, buffer));
        }
        public void RegModel() { Run("KRTRegModule", h => Native.KRTRegModule(h, Address)); }

        /// <summary>Matches feature buffers 1 and 2: the module's raw score, or
        /// NoMatchException.</summary>
        public int Match()
        {
            int score = 0;
            int code = Call(h => Native.KRTMatch(h, Address, out score));
            if (code != Native.KRT_OK) {
                KrtException error = KrtException.For(code, "KRTMatch");
                var noMatch = error as NoMatchException;
                if (noMatch != null) noMatch.Score = score;
                throw error;
            }
            return score;
        }

        /// <summary>Searches pages start .. start + count - 1: the page found, and its score
        /// (20..100); NotFoundException when none matches.</summary>
        public int Search(int buffer, int start, int count, out int score)
        {
            int page = 0, found = 0;
            Run("KRTSearch", h => Native.KRTSearch(h, Address, buffer, start, count, out page,
                                                   out found));
            score = found;
            return page;
        }

        public void Store(int buffer, int page)
        {
            Run("KRTStoreChar", h => Native.KRTStoreChar(h, Address, buffer, page));
        }

        public void Load(int buffer, int page)
        {
            Run("KRTLoadChar", h => Native.KRTLoadChar(h, Address, buffer, page));
        }

        public void Delete(int page, int count = 1)
        {
            Run("KRTDelChar", h => Native.KRTDelChar(h, Address, page, count));
        }

        public void Empty() { Run("KRTEmpty", h => Native.KRTEmpty(h, Address)); }

        public int TemplateCount()
        {
            int count = 0;
            Run("KRTTemplateNum", h => Native.KRTTemplateNum(h, Address, out count));
            return count;
        }

        /// <summary>The pages that hold a template.</summary>
        public SortedSet<int> IndexTable()
        {
            var pages = new SortedSet<int>();
            var table = new byte[32];
            for (int block = 0; block < 256; ++block) {
                int code = Call(h => Native.KRTReadIndexTable(h, Address, block, table));
                if (code > 0 && block > 0) break;  // past the end of the library
                KrtException.Check(code, "KRTReadIndexTable");
                for (int bit = 0; bit < 256; ++bit)
                    if ((table[bit / 8] >> (bit % 8) & 1) != 0) pages.Add(block * 256 + bit);
            }
            return pages;
        }

        /// <summary>The template of feature buffer buffer.</summary>
        public byte[] UpChar(int buffer)
        {
            Host.Sizes.EnterReadLock();
            try {
                var data = new byte[Math.Max(Host.TemplateLength(), 1)];
                int length = 0;
                Run("KRTUpChar", h => Native.KRTUpChar(h, Address, buffer, data, out length));
                Array.Resize(ref data, Math.Max(0, Math.Min(length, data.Length)));
                return data;
            } finally {
                Host.Sizes.ExitReadLock();
            }
        }

        public void DownChar(int buffer, byte[] data)
        {
            if (data == null || data.Length == 0) throw new ArgumentException("a template", "data");
            Host.Sizes.EnterReadLock();
            try {
                Run("KRTDownChar", h => Native.KRTDownChar(h, Address, buffer, data, data.Length));
            } finally {
                Host.Sizes.ExitReadLock();
            }
        }

        public byte[] ReadInfoPage()
        {
            var data = new byte[512];
            Run("KRTReadInfPage", h => Native.KRTReadInfPage(h, Address, data));
            return data;
        }

        /// <summary>The module's image: width x height grey bytes, row 0 on top.</summary>
        public byte[] UpImage()
        {
            Host.Sizes.EnterReadLock();
            try {
                int width, height, size = 0;
                Host.ImageSize(out width, out height);
                if (width < 1 || height < 1)
                    throw new InvalidOperationException("the image geometry has no pixels");
                var image = new byte[width * height];
                Run("KRTUpImage", h => Native.KRTUpImage(h, Address, image, out size));
                return image;
            } finally {
                Host.Sizes.ExitReadLock();
            }
        }

        /// <summary>Downloads an image laid out as UpImage gives it (row 0 on top).</summary>
        public void DownImage(byte[] image)
        {
            Host.Sizes.EnterReadLock();
            try {
                int width, height;
                Host.ImageSize(out width, out height);
                if (image == null || image.Length != width * height)
                    throw new ArgumentException("an image of the image geometry", "image");
                // The library sends the rows last first, as a BMP file holds them.
                var flipped = new byte[image.Length];
                for (int row = 0; row < height; ++row)
                    Array.Copy(image, row * width, flipped, (height - 1 - row) * width, width);
                Run("KRTDownImage", h => Native.KRTDownImage(h, Address, flipped, flipped.Length));
            } finally {
                Host.Sizes.ExitReadLock();
            }
        }

        /// <summary>Calls callback(bytesDone, bytesExpected) as this module's transfers move
        /// their data; null turns it off.</summary>
        public void OnProgress(Action<int, int> callback)
        {
            Native.HandleProgressCallback thunk = null;
            if (callback != null) {
                thunk = (h, done, expected, context) => {
                    try {
                        callback(done, expected);
                    } catch (Exception e) {
                        if (raised == null) raised = e;
                    }
                };
            }
            Run("KRTSetHandleProgressCallback",
                h => Native.KRTSetHandleProgressCallback(h, thunk, IntPtr.Zero));
            progress = thunk;
        }

        /// <summary>Calls callback(direction, bytes) with every frame sent and received;
        /// null turns it off.</summary>
        public void OnTrace(Action<int, byte[]> callback)
        {
            Native.TraceCallback thunk = null;
            if (callback != null) {
                thunk = (h, direction, bytes, length, context) => {
                    try {
                        var data = new byte[Math.Max(length, 0)];
                        if (length > 0) Marshal.Copy(bytes, data, 0, length);
                        callback(direction, data);
                    } catch (Exception e) {
                        if (raised == null) raised = e;
                    }
                };
            }
            Run("KRTSetTraceCallback", h => Native.KRTSetTraceCallback(h, thunk, IntPtr.Zero));
            trace = thunk;
        }
    }
}
