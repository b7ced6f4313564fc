// SPDX-License-Identifier: MIT
// The C# binding of krt: Krt.Native declares every function of krt.h as it is; Krt.Host holds
// the host utilities and process-wide settings; Krt.FingerprintModule opens a module and
// raises exceptions for the library's result codes.
//
// Compile this file into the application, or into a library of its own named KrtNet.dll
// (never Krt.dll: on a file system that ignores case it would stand where krt.dll, the
// native library, is looked for).
//
// The native library is loaded as "krt": on Windows krt.dll of the process's bitness (an
// AnyCPU program runs as a 64-bit process on 64-bit Windows and needs the 64-bit krt.dll
// there; compile with -platform:x86 to use the 32-bit DLL everywhere); on Linux libkrt.so.1
// (mono: the dllmap of KrtNet.dll.config, or the libkrt.so link of libkrt-dev; .NET 6 and
// later: the resolver that Native registers).
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Krt
{
    /// <summary>The functions of krt.h, one declaration each, with the header's types.</summary>
    /// <remarks>Buffers are byte arrays the caller sizes as krt.h says; an int out-parameter
    /// that krt.h allows to be null is still always given here. Text the library writes
    /// arrives as bytes (English, or code page 936 on a Chinese system; see
    /// <see cref="Host.Decode"/>).</remarks>
    public static class Native
    {
        /// <summary>The name every declaration loads.</summary>
        public const string Library = "krt";
        /// <summary>krt.h's KRT_API: __stdcall on 32-bit Windows; elsewhere the platform has
        /// one convention, which StdCall then names.</summary>
        public const CallingConvention Convention = CallingConvention.StdCall;

        /// <summary>The USB bulk link.</summary>
        public const int DEVICE_USB = 0;
        /// <summary>A serial COM port.</summary>
        public const int DEVICE_COM = 1;
        /// <summary>A USB mass-storage module.</summary>
        public const int DEVICE_UDISK = 2;
        /// <summary>Success.</summary>
        public const int KRT_OK = 0;
        /// <summary>Sending failed, a link open failed, or a null buffer.</summary>
        public const int KRT_ERR_SEND = -1;
        /// <summary>No acceptable reply within the wait.</summary>
        public const int KRT_ERR_RECEIVE = -2;
        /// <summary>The reply is not the expected packet.</summary>
        public const int KRT_ERR_REPLY = -3;
        /// <summary>A parameter check failed; nothing was sent.</summary>
        public const int KRT_ERR_PARAMETER = -4;
        /// <summary>Has a text only; no function returns it.</summary>
        public const int KRT_ERR_SECURITY_LEVEL = -5;
        /// <summary>A file cannot be created.</summary>
        public const int KRT_ERR_FILE_CREATE = -6;
        /// <summary>A file cannot be opened for reading.</summary>
        public const int KRT_ERR_FILE_OPEN = -7;
        /// <summary>Fewer bytes written or read than required.</summary>
        public const int KRT_ERR_FILE_SIZE = -8;
        /// <summary>Has a text only; no function returns it.</summary>
        public const int KRT_ERR_MEMORY = -9;
        /// <summary>The call was ended by KRTCancel; the handle stays usable.</summary>
        public const int KRT_ERR_CANCELLED = -10;
        /// <summary>The most bytes KRTGetRandomData writes.</summary>
        public const int KRT_RANDOM_DATA_MAX = 52;
        /// <summary>The room KRTErr2Str needs.</summary>
        public const int KRT_ERROR_TEXT_SIZE = 80;
        /// <summary>Room that holds every text of KRTGetLastOsError.</summary>
        public const int KRT_OS_ERROR_TEXT_SIZE = 256;
        /// <summary>A traced frame the host sent.</summary>
        public const int KRT_TRACE_SENT = 0;
        /// <summary>A traced frame the host received.</summary>
        public const int KRT_TRACE_RECEIVED = 1;
        /// <summary>The module address modules come with.</summary>
        public const uint Address = 0xFFFFFFFF;

        /// <summary>KRT_BASE64_TEXT_SIZE: the text room for n bytes, NUL included.</summary>
        public static int Base64TextSize(int n) { return 4 * ((n + 2) / 3) + 1; }
        /// <summary>KRT_BASE64_DECODED_MAX: the most bytes c characters decode to.</summary>
        public static int Base64DecodedMax(int c) { return 3 * (c / 4) + (c % 4 + 1) / 2; }
        /// <summary>KRT_HEX_TEXT_SIZE: the text room for n bytes, NUL included.</summary>
        public static int HexTextSize(int n) { return 2 * n + 1; }
        /// <summary>KRT_HEX_DECODED_MAX: the most bytes c characters decode to.</summary>
        public static int HexDecodedMax(int c) { return (c + 1) / 2; }

        /// <summary>KRTProgressCallback.</summary>
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate void ProgressCallback(int bytesDone, int bytesExpected, IntPtr context);
        /// <summary>KRTHandleProgressCallback.</summary>
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate void HandleProgressCallback(IntPtr handle, int bytesDone,
                                                    int bytesExpected, IntPtr context);
        /// <summary>KRTTraceCallback.</summary>
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate void TraceCallback(IntPtr handle, int direction, IntPtr bytes,
                                           int length, IntPtr context);

        static Native() { UseLibraryResolver(); }

        static readonly object ResolverLock = new object();
        static bool? resolverRegistered;
        static MethodInfo tryLoad;

        /// <summary>Where the runtime has NativeLibrary (.NET Core 3 and later), registers a
        /// resolver that loads "krt" as libkrt.so.1 on Linux, the name of the run-time
        /// package (KrtNet.dll.config's dllmap is mono's alone). Called before the first
        /// declaration runs; calling it again does nothing.</summary>
        /// <returns>Whether the resolver is registered: false on mono and .NET Framework,
        /// and where the assembly already has a resolver of the application's.</returns>
        public static bool UseLibraryResolver()
        {
            lock (ResolverLock) {
                if (resolverRegistered.HasValue) return resolverRegistered.Value;
                resolverRegistered = false;
                Assembly core = typeof(Marshal).Assembly;
                Type nativeLibrary = core.GetType("System.Runtime.InteropServices.NativeLibrary");
                Type resolver = core.GetType("System.Runtime.InteropServices.DllImportResolver");
                if (nativeLibrary == null || resolver == null) return false;
                MethodInfo set = nativeLibrary.GetMethod("SetDllImportResolver",
                    new[] { typeof(Assembly), resolver });
                tryLoad = nativeLibrary.GetMethod("TryLoad",
                    new[] { typeof(string), typeof(IntPtr).MakeByRefType() });
                if (set == null || tryLoad == null) return false;
                MethodInfo resolve = typeof(Native).GetMethod("Resolve",
                    BindingFlags.NonPublic | BindingFlags.Static);
                try {
                    set.Invoke(null, new object[] {
                        typeof(Native).Assembly, Delegate.CreateDelegate(resolver, resolve) });
                } catch (TargetInvocationException e) when (
                    e.InnerException is InvalidOperationException) {
                    return false;  // the application resolves this assembly's imports itself
                }
                resolverRegistered = true;
                return true;
            }
        }

        // The names tried for "krt" before the runtime's own search (which comes after a
        // miss): the file KRT_LIBRARY names, then the run-time library's soname on Linux.
        internal static string[] LibraryCandidates()
        {
            bool linux = Environment.OSVersion.Platform == PlatformID.Unix &&
                         !Directory.Exists("/System/Library");
            var names = new List<string>();
            string chosen = Environment.GetEnvironmentVariable("KRT_LIBRARY");
            if (!string.IsNullOrEmpty(chosen)) names.Add(chosen);
            if (linux) names.Add("libkrt.so.1");
            return names.ToArray();
        }

        static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (name != Library || tryLoad == null) return IntPtr.Zero;
            foreach (string candidate in LibraryCandidates()) {
                var arguments = new object[] { candidate, IntPtr.Zero };
                if ((bool)tryLoad.Invoke(null, arguments)) return (IntPtr)arguments[1];
            }
            return IntPtr.Zero;
        }

        // Opening, closing and password check
        /// <summary>Opens a module and verifies the open password; see krt.h for the retry with
        /// shifted codes.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTOpenDeviceEx")]
        public static extern int KRTOpenDeviceEx(out IntPtr handleOut, int deviceType,
            int comPort, int baudMultiplier, int packetSizeCode, int deviceIndex);
        /// <summary>Closes a handle of KRTOpenDeviceEx.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTCloseDeviceEx")]
        public static extern int KRTCloseDeviceEx(IntPtr handle);
        /// <summary>Verifies a 4-byte password with the module.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTVfyPwd")]
        public static extern int KRTVfyPwd(IntPtr handle, uint address, [In, Out] byte[] password);

        // Mass-storage modules
        /// <summary>Lists the drive letters of the mass-storage modules (room for 24 ints, or
        /// null).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetUDiskNum")]
        public static extern int KRTGetUDiskNum([Out] int[] letters);

        // Capture, enrolment and matching
        /// <summary>Captures an image into the module's image buffer (2: no finger).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetImage")]
        public static extern int KRTGetImage(IntPtr handle, uint address);
        /// <summary>Turns the captured image into features in a feature buffer.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGenChar")]
        public static extern int KRTGenChar(IntPtr handle, uint address, int bufferId);
        /// <summary>Matches feature buffers 1 and 2.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTMatch")]
        public static extern int KRTMatch(IntPtr handle, uint address, out int score);
        /// <summary>Searches a range of library pages for the features of a buffer.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSearch")]
        public static extern int KRTSearch(IntPtr handle, uint address, int bufferId,
            int startPage, int pageCount, out int pageId, out int score);
        /// <summary>KRTSearch with the module's fast search.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTHighSpeedSearch")]
        public static extern int KRTHighSpeedSearch(IntPtr handle, uint address, int bufferId,
            int startPage, int pageCount, out int pageId, out int score);
        /// <summary>Combines feature buffers 1 and 2 into a template.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTRegModule")]
        public static extern int KRTRegModule(IntPtr handle, uint address);

        // Template library
        /// <summary>Stores a feature buffer into a library page.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTStoreChar")]
        public static extern int KRTStoreChar(IntPtr handle, uint address, int bufferId,
            int pageId);
        /// <summary>Loads a library page into a feature buffer.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTLoadChar")]
        public static extern int KRTLoadChar(IntPtr handle, uint address, int bufferId, int pageId);
        /// <summary>Deletes a range of library pages.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTDelChar")]
        public static extern int KRTDelChar(IntPtr handle, uint address, int startPage,
            int pageCount);
        /// <summary>Empties the template library.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTEmpty")]
        public static extern int KRTEmpty(IntPtr handle, uint address);
        /// <summary>Counts the templates in the library.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTTemplateNum")]
        public static extern int KRTTemplateNum(IntPtr handle, uint address, out int count);
        /// <summary>Reads 32 bytes of the library's index table (one bit a page).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTReadIndexTable")]
        public static extern int KRTReadIndexTable(IntPtr handle, uint address, int indexPage,
            [Out] byte[] table);

        // Module configuration and system
        /// <summary>Writes the module's baud-rate register (units of 9600).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetBaud")]
        public static extern int KRTSetBaud(IntPtr handle, uint address, int baud);
        /// <summary>Writes the module's security-level register.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetSecurLevel")]
        public static extern int KRTSetSecurLevel(IntPtr handle, uint address, int level);
        /// <summary>Writes the module's packet-size register (code 0..3).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetPacketSize")]
        public static extern int KRTSetPacketSize(IntPtr handle, uint address, int sizeCode);
        /// <summary>KRTSetBaud, KRTSetSecurLevel and KRTSetPacketSize in that order.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetBLS")]
        public static extern int KRTSetBLS(IntPtr handle, uint address, int baud, int level,
            int sizeCode);
        /// <summary>Sets the module's password (4 bytes).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetPwd")]
        public static extern int KRTSetPwd(IntPtr handle, uint address, [In] byte[] password);
        /// <summary>Reads a 32-byte notepad page.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTReadInfo")]
        public static extern int KRTReadInfo(IntPtr handle, uint address, int notePage,
            [Out] byte[] data);
        /// <summary>Writes a 32-byte notepad page.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTWriteInfo")]
        public static extern int KRTWriteInfo(IntPtr handle, uint address, int notePage,
            [In] byte[] data);
        /// <summary>Asks the module for random bytes (room for KRT_RANDOM_DATA_MAX).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetRandomData")]
        public static extern int KRTGetRandomData(IntPtr handle, uint address, [Out] byte[] random);
        /// <summary>Runs a user-defined module command.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTDoUserDefine")]
        public static extern int KRTDoUserDefine(IntPtr handle, uint address, int subCode,
            int value);
        /// <summary>Plays bit patterns on the module's LED and sound outputs.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetledsound")]
        public static extern int KRTSetledsound(IntPtr handle, uint address, int pattern4,
            int pattern3, int pattern5, int startMask, int steps);
        /// <summary>Has the module burn its code.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTBurnCode")]
        public static extern int KRTBurnCode(IntPtr handle, uint address, int value, int flag,
            int reserved);
        /// <summary>Clears the module's flag.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTClearT7nFLAG")]
        public static extern int KRTClearT7nFLAG(IntPtr handle, uint address);
        /// <summary>Puts the module to sleep.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSleep")]
        public static extern int KRTSleep(IntPtr handle, uint address);

        // Template, information-page and image transfer
        /// <summary>Sets the process-wide template length.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetCharLen")]
        public static extern int KRTSetCharLen(int length);
        /// <summary>Reads the process-wide template length.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetCharLen")]
        public static extern int KRTGetCharLen(out int length);
        /// <summary>Uploads the template of a feature buffer (KRTGetCharLen bytes of
        /// room).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTUpChar")]
        public static extern int KRTUpChar(IntPtr handle, uint address, int bufferId,
            [Out] byte[] data, out int length);
        /// <summary>Downloads a template into a feature buffer.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTDownChar")]
        public static extern int KRTDownChar(IntPtr handle, uint address, int bufferId,
            [In] byte[] data, int length);
        /// <summary>Uploads the template of a feature buffer into a file.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTUpChar2File")]
        public static extern int KRTUpChar2File(IntPtr handle, uint address, int bufferId,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        /// <summary>Downloads a template file into a feature buffer.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTDownCharFromFile")]
        public static extern int KRTDownCharFromFile(IntPtr handle, uint address, int bufferId,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        /// <summary>Reads the module's 512-byte information page.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTReadInfPage")]
        public static extern int KRTReadInfPage(IntPtr handle, uint address, [Out] byte[] data);
        /// <summary>Uploads the module's image (width x height bytes of room).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTUpImage")]
        public static extern int KRTUpImage(IntPtr handle, uint address, [Out] byte[] image,
            out int imageSize);
        /// <summary>Downloads an image into the module's image buffer.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTDownImage")]
        public static extern int KRTDownImage(IntPtr handle, uint address, [In] byte[] image,
            int imageLength);

        // Host utilities: image geometry, BMP files, encodings, files, texts
        /// <summary>Sets the process-wide image geometry.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetIMGLen")]
        public static extern int KRTSetIMGLen(int width, int height);
        /// <summary>Reads the process-wide image geometry.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetIMGLen")]
        public static extern int KRTGetIMGLen(out int width, out int height);
        /// <summary>Saves an image as an 8-bit grey-scale BMP file.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTImgData2BMP")]
        public static extern int KRTImgData2BMP([In] byte[] image,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        /// <summary>Reads the pixel bytes of a BMP file, in file order.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetImgDataFromBMP")]
        public static extern int KRTGetImgDataFromBMP(int reserved,
            [MarshalAs(UnmanagedType.LPStr)] string path, [Out] byte[] image, out int imageSize);
        /// <summary>Converts an 8-bit BMP file to a pseudo-colour 24-bit one.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTColorBMP")]
        public static extern int KRTColorBMP([MarshalAs(UnmanagedType.LPStr)] string outputPath,
            [MarshalAs(UnmanagedType.LPStr)] string inputPath, int colorMap);
        /// <summary>Encodes bytes as Base64 text (NUL-terminated).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTByteTOBase64")]
        public static extern int KRTByteTOBase64([In] byte[] data, int length, [Out] byte[] text);
        /// <summary>Decodes Base64 text.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTBase64TOByte")]
        public static extern int KRTBase64TOByte([In] byte[] text, out int length,
            [Out] byte[] data);
        /// <summary>Encodes bytes as hexadecimal text (NUL-terminated).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTByteToHexstr")]
        public static extern int KRTByteToHexstr([In] byte[] data, int length, [Out] byte[] text);
        /// <summary>Decodes hexadecimal text.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTHexstrToByte")]
        public static extern int KRTHexstrToByte([In] byte[] text, out int length,
            [Out] byte[] data);
        /// <summary>Writes bytes to a file.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTWriteFile")]
        public static extern int KRTWriteFile([In] byte[] data, int length,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        /// <summary>Reads bytes from a file.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTReadFile")]
        public static extern int KRTReadFile([Out] byte[] data, int length,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        /// <summary>Copies the message of a result code (KRT_ERROR_TEXT_SIZE bytes of
        /// room).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTErr2Str")]
        public static extern void KRTErr2Str(int code, [Out] byte[] text);

        // Window display
        /// <summary>Paints an image into a window once.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTShowFingerData")]
        public static extern int KRTShowFingerData(IntPtr window, [In] byte[] image);
        /// <summary>Names the X display of the window display (null: DISPLAY).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetDisplayName")]
        public static extern int KRTSetDisplayName([MarshalAs(UnmanagedType.LPStr)] string name);

        // Extensions beyond the module functions
        /// <summary>Sets the password every open verifies.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetOpenPassword")]
        public static extern int KRTSetOpenPassword([In] byte[] password);
        /// <summary>Maps a COM port number (1..16) to a device path; null restores the
        /// default.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetComPortName")]
        public static extern int KRTSetComPortName(int comPort,
            [MarshalAs(UnmanagedType.LPStr)] string path);
        /// <summary>Sets the process-wide progress callback of the transfers.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetProgressCallback")]
        public static extern int KRTSetProgressCallback(ProgressCallback callback, IntPtr context);
        /// <summary>Ends the call in progress on a handle, from any thread.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTCancel")]
        public static extern int KRTCancel(IntPtr handle);
        /// <summary>Sets the progress callback of one handle.</summary>
        [DllImport(Library, CallingConvention = Convention,
                   EntryPoint = "KRTSetHandleProgressCallback")]
        public static extern int KRTSetHandleProgressCallback(IntPtr handle,
            HandleProgressCallback callback, IntPtr context);
        /// <summary>Sets the frame trace of one handle.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTSetTraceCallback")]
        public static extern int KRTSetTraceCallback(IntPtr handle, TraceCallback callback,
            IntPtr context);
        /// <summary>The version of the loaded library (major * 10000 + minor * 100 +
        /// patch).</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetVersion")]
        public static extern int KRTGetVersion();
        /// <summary>Why the last system call of the library failed on this thread, with its text in
        /// the system's ANSI code page.</summary>
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "KRTGetLastOsError")]
        public static extern int KRTGetLastOsError([Out] byte[] text, int size);
    }

    /// <summary>A result of the library other than success.</summary>
    public class KrtException : Exception
    {
        /// <summary>The library's result code: a module code (1..255) or a KRT_ERR_*.</summary>
        public int Code { get; private set; }
        /// <summary>The library's message of the code.</summary>
        public string Text { get; private set; }
        /// <summary>The krt.h function that gave the code, or null.</summary>
        public string Function { get; private set; }

        /// <summary>The exception of a code, with the library's text.</summary>
        public KrtException(int code, string function)
            : this(code, Host.ErrorText(code), function) { }

        /// <summary>The exception of a code, with a text of the caller's.</summary>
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
        /// <summary>The operating system's error code of a port that did not open, or 0.</summary>
        public int OsError { get; private set; }
        /// <summary>The exception of a failed open; detail is appended to the text.</summary>
        public NoModuleException(int code, string function, int osError, string detail)
            : base(code, Host.ErrorText(code) + detail, function) { OsError = osError; }
    }
    /// <summary>No finger on the sensor (2).</summary>
    public class NoFingerException : KrtException
    {
        /// <summary>The exception of code 2.</summary>
        public NoFingerException(int code, string function) : base(code, function) { }
    }
    /// <summary>The two feature buffers do not match (8); Score is the module's.</summary>
    public class NoMatchException : KrtException
    {
        /// <summary>The module's match score.</summary>
        public int Score { get; internal set; }
        /// <summary>The exception of code 8.</summary>
        public NoMatchException(int code, string function) : base(code, function) { }
    }
    /// <summary>The search found no template (9).</summary>
    public class NotFoundException : KrtException
    {
        /// <summary>The exception of code 9.</summary>
        public NotFoundException(int code, string function) : base(code, function) { }
    }
    /// <summary>The module refuses the password (19).</summary>
    public class WrongPasswordException : KrtException
    {
        /// <summary>The exception of code 19.</summary>
        public WrongPasswordException(int code, string function) : base(code, function) { }
    }
    /// <summary>The call was ended by FingerprintModule.Cancel (-10); the module stays
    /// usable.</summary>
    public class CancelledException : KrtException
    {
        /// <summary>The exception of code -10.</summary>
        public CancelledException(int code, string function) : base(code, function) { }
    }
    /// <summary>A wait with a deadline ran out: Code is 2 when the module last said that no
    /// finger is there, -10 when the deadline ended a call the module had not answered. The
    /// module stays usable.</summary>
    public class KrtTimeoutException : KrtException
    {
        /// <summary>The deadline that ran out.</summary>
        public TimeSpan Timeout { get; private set; }
        /// <summary>The exception of a deadline.</summary>
        public KrtTimeoutException(int code, string function, TimeSpan timeout)
            : base(code, (code == 2 ? "no finger within " : "no answer within ") +
                   timeout.TotalSeconds + " s: " + Host.ErrorText(code).Trim(), function)
        {
            Timeout = timeout;
        }
    }

    /// <summary>How far a transfer has come, in bytes.</summary>
    public struct TransferProgress
    {
        /// <summary>The bytes moved so far.</summary>
        public int BytesDone { get; private set; }
        /// <summary>The bytes the transfer moves in all.</summary>
        public int BytesExpected { get; private set; }
        /// <summary>A progress report.</summary>
        public TransferProgress(int bytesDone, int bytesExpected) : this()
        {
            BytesDone = bytesDone;
            BytesExpected = bytesExpected;
        }
    }

    /// <summary>The data of the FingerprintModule.Progress event.</summary>
    public sealed class TransferProgressEventArgs : EventArgs
    {
        /// <summary>How far the transfer has come.</summary>
        public TransferProgress Progress { get; private set; }
        /// <summary>The data of one report.</summary>
        public TransferProgressEventArgs(TransferProgress progress) { Progress = progress; }
    }

    /// <summary>The page and score of a search.</summary>
    public struct SearchResult
    {
        /// <summary>The page found.</summary>
        public int Page { get; private set; }
        /// <summary>Its score (20..100).</summary>
        public int Score { get; private set; }
        /// <summary>A search result.</summary>
        public SearchResult(int page, int score) : this()
        {
            Page = page;
            Score = score;
        }
    }

    static class Windows
    {
        [DllImport("kernel32.dll")]
        internal static extern uint GetACP();
    }

    /// <summary>Host utilities and the process-wide settings.</summary>
    public static class Host
    {
        static Host() { Native.UseLibraryResolver(); }

        // The image geometry and the template length size every image and template buffer:
        // the binding's transfers hold this lock for reading, a change holds it for writing.
        internal static readonly ReaderWriterLockSlim Sizes =
            new ReaderWriterLockSlim(LockRecursionPolicy.SupportsRecursion);

        static readonly object Encodings = new object();
        static bool encodingsLoaded;
        static Encoding gbk, ansi;

        static bool IsWindows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        // Code page 936 and the ANSI code page: .NET Core and .NET 5+ have them only once
        // CodePagesEncodingProvider is registered, which is found by reflection so that mono
        // and .NET Framework (which have them built in) need no reference to it.
        static void LoadEncodings()
        {
            lock (Encodings) {
                if (encodingsLoaded) return;
                encodingsLoaded = true;
                try {
                    Type provider = Type.GetType(
                        "System.Text.CodePagesEncodingProvider, System.Text.Encoding.CodePages");
                    MethodInfo register = typeof(Encoding).GetMethod("RegisterProvider");
                    PropertyInfo instance = provider != null ? provider.GetProperty("Instance")
                                                             : null;
                    if (register != null && instance != null)
                        register.Invoke(null, new[] { instance.GetValue(null, null) });
                } catch (Exception) {  // no provider: the built-in code pages only
                }
                gbk = Strict(936);
                ansi = Encoding.UTF8;  // Linux: the library's system texts are UTF-8
                if (IsWindows) {
                    try {
                        ansi = Strict((int)Windows.GetACP()) ?? ansi;
                    } catch (Exception) {
                    }
                }
            }
        }

        static Encoding Strict(int codePage)
        {
            try {
                return Encoding.GetEncoding(codePage, EncoderFallback.ExceptionFallback,
                                            DecoderFallback.ExceptionFallback);
            } catch (Exception) {
                return null;
            }
        }

        /// <summary>Whether code page 936 (GBK), the library's Chinese texts, decodes
        /// here.</summary>
        public static bool HasGbk { get { LoadEncodings(); return gbk != null; } }

        /// <summary>The library's message of a result code (English, or Chinese on a
        /// Chinese system).</summary>
        public static string ErrorText(int code)
        {
            var text = new byte[Native.KRT_ERROR_TEXT_SIZE];
            Native.KRTErr2Str(code, text);
            return Decode(text);
        }

        /// <summary>A text of the library up to its first NUL: ASCII, or GBK (code page 936)
        /// as KRTErr2Str writes on a Chinese system. Where GBK cannot be decoded (a runtime
        /// without the code page), and for bytes that are no GBK, each byte of 0x80 and above
        /// is shown as \xHH: never a guess in another code page.</summary>
        public static string Decode(byte[] text)
        {
            LoadEncodings();
            return WellFormedGbk(text) ? DecodeWith(text, gbk) : DecodeWith(text, null);
        }

        // Lead bytes 0x81..0xFE, each followed by a trail byte 0x40..0xFE other than 0x7F:
        // some decoders pass other bytes through as they are, which would be a guess.
        static bool WellFormedGbk(byte[] text)
        {
            if (text == null) throw new ArgumentNullException("text");
            for (int i = 0; i < text.Length && text[i] != 0; ++i) {
                if (text[i] < 0x80) continue;
                if (text[i] == 0x80 || text[i] == 0xFF || i + 1 >= text.Length) return false;
                byte trail = text[++i];
                if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return false;
            }
            return true;
        }

        /// <summary>A text of the operating system (KRTGetLastOsError) up to its first NUL:
        /// the ANSI code page on Windows, UTF-8 elsewhere; bytes that do not decode are shown
        /// as \xHH.</summary>
        public static string DecodeSystemText(byte[] text)
        {
            LoadEncodings();
            return DecodeWith(text, ansi);
        }

        internal static string DecodeWith(byte[] text, Encoding encoding)
        {
            if (text == null) throw new ArgumentNullException("text");
            int length = Array.IndexOf(text, (byte)0);
            if (length < 0) length = text.Length;
            bool ascii = true;
            for (int i = 0; i < length; ++i) ascii &= text[i] < 0x80;
            if (ascii) return Encoding.ASCII.GetString(text, 0, length);
            if (encoding != null) {
                try {
                    return encoding.GetString(text, 0, length);
                } catch (DecoderFallbackException) {
                }
            }
            var shown = new StringBuilder();
            for (int i = 0; i < length; ++i)
                shown.Append(text[i] < 0x80 ? ((char)text[i]).ToString()
                                            : "\\x" + text[i].ToString("X2"));
            return shown.ToString();
        }

        /// <summary>Why the last system call of the library failed on this thread
        /// (KRTGetLastOsError): the code, 0 when none failed, and its text.</summary>
        public static int LastOsError(out string text)
        {
            var raw = new byte[Native.KRT_OS_ERROR_TEXT_SIZE];
            int code = Native.KRTGetLastOsError(raw, raw.Length);
            text = DecodeSystemText(raw);
            return code;
        }

        /// <summary>The version of the loaded library.</summary>
        public static Version LibraryVersion()
        {
            int v = Native.KRTGetVersion();
            return new Version(v / 10000, v / 100 % 100, v % 100);
        }

        /// <summary>The process-wide image geometry (KRTGetIMGLen).</summary>
        public static void ImageSize(out int width, out int height)
        {
            Native.KRTGetIMGLen(out width, out height);
        }

        /// <summary>Sets the process-wide image geometry, between transfers.</summary>
        public static void SetImageSize(int width, int height)
        {
            if (width < 1 || height < 1) throw new ArgumentOutOfRangeException("width");
            Sizes.EnterWriteLock();
            try { Native.KRTSetIMGLen(width, height); } finally { Sizes.ExitWriteLock(); }
        }

        /// <summary>The process-wide template length (KRTGetCharLen).</summary>
        public static int TemplateLength()
        {
            int length;
            Native.KRTGetCharLen(out length);
            return length;
        }

        /// <summary>Sets the process-wide template length (KRTSetCharLen), between
        /// transfers.</summary>
        public static void SetTemplateLength(int length)
        {
            if (length < 1) throw new ArgumentOutOfRangeException("length");
            Sizes.EnterWriteLock();
            try {
                KrtException.Check(Native.KRTSetCharLen(length), "KRTSetCharLen");
            } finally {
                Sizes.ExitWriteLock();
            }
        }

        /// <summary>Base64 text of data (KRTByteTOBase64).</summary>
        public static string ToBase64(byte[] data)
        {
            var text = new byte[Native.Base64TextSize(data.Length)];
            int count = Native.KRTByteTOBase64(Room(data), data.Length, text);
            return Encoding.ASCII.GetString(text, 0, count);
        }

        /// <summary>The bytes of Base64 text, up to its first NUL (KRTBase64TOByte).</summary>
        public static byte[] FromBase64(string text)
        {
            byte[] raw = Terminated(text);
            var data = new byte[Math.Max(Native.Base64DecodedMax(raw.Length - 1), 1)];
            int length;
            int count = Native.KRTBase64TOByte(raw, out length, data);
            Array.Resize(ref data, count);
            return data;
        }

        /// <summary>Hexadecimal text of data (KRTByteToHexstr).</summary>
        public static string ToHex(byte[] data)
        {
            var text = new byte[Native.HexTextSize(data.Length)];
            Native.KRTByteToHexstr(Room(data), data.Length, text);
            return Encoding.ASCII.GetString(text, 0, 2 * data.Length);
        }

        /// <summary>The bytes of hexadecimal text (KRTHexstrToByte).</summary>
        public static byte[] FromHex(string text)
        {
            byte[] raw = Terminated(text);
            var data = new byte[Math.Max(Native.HexDecodedMax(raw.Length - 1), 1)];
            int length;
            Native.KRTHexstrToByte(raw, out length, data);
            Array.Resize(ref data, Math.Max(0, Math.Min(length, data.Length)));
            return data;
        }

        /// <summary>Writes data to a file (KRTWriteFile).</summary>
        public static void WriteFile(string path, byte[] data)
        {
            if (path == null) throw new ArgumentNullException("path");
            KrtException.Check(Native.KRTWriteFile(Room(data), data.Length, path), "KRTWriteFile");
        }

        /// <summary>Reads the first length bytes of a file (KRTReadFile).</summary>
        public static byte[] ReadFile(string path, int length)
        {
            if (path == null) throw new ArgumentNullException("path");
            if (length < 0) throw new ArgumentOutOfRangeException("length");
            var data = new byte[Math.Max(length, 1)];
            KrtException.Check(Native.KRTReadFile(data, length, path), "KRTReadFile");
            Array.Resize(ref data, length);
            return data;
        }

        /// <summary>Saves an image laid out as FingerprintModule.UpImage gives it (row 0 on
        /// top, the image geometry) as an 8-bit grey-scale BMP file (KRTImgData2BMP).</summary>
        public static void WriteBmp(string path, byte[] image)
        {
            if (path == null) throw new ArgumentNullException("path");
            Sizes.EnterReadLock();
            try {
                CheckImage(image);
                KrtException.Check(Native.KRTImgData2BMP(image, path), "KRTImgData2BMP");
            } finally {
                Sizes.ExitReadLock();
            }
        }

        /// <summary>The image of a BMP file of the library's layout (KRTGetImgDataFromBMP),
        /// row 0 on top as WriteBmp takes it.</summary>
        public static byte[] ReadBmp(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            Sizes.EnterReadLock();
            try {
                int width, height, size;
                ImageSize(out width, out height);
                var image = new byte[Math.Max(width * height, 1)];
                KrtException.Check(Native.KRTGetImgDataFromBMP(0, path, image, out size),
                                   "KRTGetImgDataFromBMP");
                return Flipped(image, width, height);  // the file holds the last row first
            } finally {
                Sizes.ExitReadLock();
            }
        }

        /// <summary>Converts an 8-bit BMP file into a pseudo-colour 24-bit one
        /// (KRTColorBMP; colorMap 0, 1 or 2).</summary>
        public static void ColorBmp(string outputPath, string inputPath, int colorMap)
        {
            if (outputPath == null) throw new ArgumentNullException("outputPath");
            if (inputPath == null) throw new ArgumentNullException("inputPath");
            KrtException.Check(Native.KRTColorBMP(outputPath, inputPath, colorMap),
                               "KRTColorBMP");
        }

        /// <summary>Paints an image (row 0 on top) into a window once (KRTShowFingerData):
        /// an HWND on Windows, an X window id on Linux.</summary>
        public static void ShowImage(IntPtr window, byte[] image)
        {
            Sizes.EnterReadLock();
            try {
                CheckImage(image);
                KrtException.Check(Native.KRTShowFingerData(window, image), "KRTShowFingerData");
            } finally {
                Sizes.ExitReadLock();
            }
        }

        /// <summary>Names the X display the window display paints on; null: DISPLAY
        /// (KRTSetDisplayName).</summary>
        public static void SetDisplayName(string name)
        {
            KrtException.Check(Native.KRTSetDisplayName(name), "KRTSetDisplayName");
        }

        /// <summary>The drive letters of the mass-storage modules found (KRTGetUDiskNum);
        /// blocks up to 2 s for each volume that does not answer.</summary>
        public static char[] MassStorageDrives()
        {
            var letters = new int[24];
            int count = Math.Max(0, Math.Min(Native.KRTGetUDiskNum(letters), letters.Length));
            var drives = new char[count];
            for (int i = 0; i < count; ++i) drives[i] = (char)letters[i];
            return drives;
        }

        // The COM port names set through SetComPortName (index 1..16), so that a path open
        // borrows a number nobody mapped and gives back what was there.
        static readonly string[] PortNames = new string[17];
        internal static readonly object Ports = new object();

        /// <summary>Maps COM port comPort (1..16) to a device path or "tcp://HOST:PORT"; null
        /// restores the default (KRTSetComPortName). Mappings set here are kept by the path
        /// opens of FingerprintModule; mappings set through Native directly are not known
        /// to them.</summary>
        public static void SetComPortName(int comPort, string path)
        {
            if (comPort < 1 || comPort > 16) throw new ArgumentOutOfRangeException("comPort");
            lock (Ports) {
                KrtException.Check(Native.KRTSetComPortName(comPort, path), "KRTSetComPortName");
                PortNames[comPort] = path;
            }
        }

        /// <summary>The path COM port comPort was mapped to through SetComPortName, or null
        /// for the default.</summary>
        public static string ComPortName(int comPort)
        {
            if (comPort < 1 || comPort > 16) throw new ArgumentOutOfRangeException("comPort");
            lock (Ports) return PortNames[comPort];
        }

        // The number a path open stands in for its path: the highest nobody mapped, else 16
        // (whose mapping is given back afterwards). Called with Ports held.
        internal static int BorrowablePort()
        {
            for (int port = 16; port >= 1; --port)
                if (PortNames[port] == null) return port;
            return 16;
        }

        static Native.ProgressCallback progressThunk;
        static Action<int, int> progressAction;

        /// <summary>The progress of the transfers of every handle without a progress
        /// callback of its own (KRTSetProgressCallback): callback(bytesDone, bytesExpected)
        /// on the thread of the transfer; null turns it off. FingerprintModule's handles
        /// pass their reports here when no handler of their own is set.</summary>
        public static void OnProgress(Action<int, int> callback)
        {
            Native.ProgressCallback thunk = null;
            if (callback != null) {
                thunk = (done, expected, context) => {
                    try {
                        callback(done, expected);
                    } catch (Exception) {  // an exception must not unwind through C
                    }
                };
            }
            Native.KRTSetProgressCallback(thunk, IntPtr.Zero);
            progressThunk = thunk;
            progressAction = callback;
        }

        internal static Action<int, int> ProgressAction { get { return progressAction; } }
        internal static Native.ProgressCallback ProgressThunk { get { return progressThunk; } }

        internal static void CheckImage(byte[] image)
        {
            int width, height;
            ImageSize(out width, out height);
            if (width < 1 || height < 1)
                throw new InvalidOperationException("the image geometry has no pixels");
            if (image == null || image.Length != width * height)
                throw new ArgumentException("an image of the image geometry", "image");
        }

        internal static byte[] Flipped(byte[] image, int width, int height)
        {
            var flipped = new byte[image.Length];
            for (int row = 0; row < height; ++row)
                Array.Copy(image, row * width, flipped, (height - 1 - row) * width, width);
            return flipped;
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
    /// this class take turns. A device path is opened through a COM number that no
    /// Host.SetComPortName mapping uses (16 down to 1), whose default name comes back
    /// afterwards; when all sixteen are mapped, COM16 is borrowed and its mapping given
    /// back.</remarks>
    public sealed class FingerprintModule : IDisposable
    {
        static readonly object Opening = new object();  // the open password and port names
        static readonly TimeSpan CancelRepeat = TimeSpan.FromMilliseconds(20);

        static FingerprintModule() { Native.UseLibraryResolver(); }

        enum Reason { None, User, Token, Deadline }

        readonly object state = new object();  // handle and the operation's cancel state
        readonly object calls = new object();  // held through every operation
        readonly ManualResetEventSlim wake = new ManualResetEventSlim();
        IntPtr handle;
        Exception raised;  // of a callback, thrown by the call that ran it
        int caller = -1;  // the managed thread id of the operation in progress
        int depth;  // nesting of operations on the caller's thread
        bool operating;
        int generation;  // the number of the latest operation
        readonly List<int> active = new List<int>();  // the operations in progress, nested
        int pendingBy;  // the operation the pending cancel ends
        Reason pending;  // why the operation in progress is being cancelled
        Timer repeater;  // repeats KRTCancel until the operation ends
        CancellationToken pendingToken;  // the token that cancelled, if one did
        IProgress<TransferProgress> operationProgress;
        Action<int, int> progressAction;
        EventHandler<TransferProgressEventArgs> progressEvent;
        // The delegates the library holds, kept from the garbage collector.
        readonly Native.HandleProgressCallback progress;
#pragma warning disable 414
        Native.TraceCallback trace;
#pragma warning restore 414

        /// <summary>The module address the commands carry.</summary>
        public uint Address { get; private set; }

        FingerprintModule(IntPtr handle, uint address)
        {
            this.handle = handle;
            Address = address;
            progress = OnNativeProgress;
            Native.KRTSetHandleProgressCallback(handle, progress, IntPtr.Zero);
        }

        /// <summary>Closes the module if Dispose was not called.</summary>
        ~FingerprintModule() { Close(); }

        /// <summary>Opens a module on a serial port: "COM3", "3", a device path or
        /// "tcp://HOST:PORT".</summary>
        public static FingerprintModule Open(string port, int baud = 57600,
                                             byte[] password = null, int packetSize = 128,
                                             uint address = Native.Address)
        {
            if (port == null) throw new ArgumentNullException("port");
            int number;
            string digits = port.StartsWith("COM", StringComparison.OrdinalIgnoreCase)
                ? port.Substring(3) : port;
            bool numbered = int.TryParse(digits, out number) && number >= 1;
            if (numbered && number <= 16)
                return OpenPort(Native.DEVICE_COM, number, 0, null, baud, password, packetSize,
                                address, port);
            string path = port;
            if (numbered && Environment.OSVersion.Platform == PlatformID.Win32NT)
                path = @"\\.\COM" + number;  // COM17 and above only by their device name
            return OpenPort(Native.DEVICE_COM, 0, 0, path, baud, password, packetSize, address,
                            port);
        }

        /// <summary>Opens a module on COM port comPort (1..16).</summary>
        public static FingerprintModule Open(int comPort, int baud = 57600,
                                             byte[] password = null, int packetSize = 128,
                                             uint address = Native.Address)
        {
            if (comPort < 1 || comPort > 16) throw new ArgumentOutOfRangeException("comPort");
            return OpenPort(Native.DEVICE_COM, comPort, 0, null, baud, password, packetSize,
                            address, "COM" + comPort);
        }

        /// <summary>Opens the index-th module on the USB bulk link (Windows: the module's
        /// own driver; Linux has none, and the open fails with NoModuleException).</summary>
        public static FingerprintModule OpenUsb(int index = 0, byte[] password = null,
                                                int packetSize = 128,
                                                uint address = Native.Address)
        {
            if (index < 0) throw new ArgumentOutOfRangeException("index");
            return OpenPort(Native.DEVICE_USB, 0, index, null, 57600, password, packetSize,
                            address, "USB module " + index);
        }

        /// <summary>Opens the index-th mass-storage module (see
        /// Host.MassStorageDrives).</summary>
        public static FingerprintModule OpenMassStorage(int index = 0, byte[] password = null,
                                                        int packetSize = 128,
                                                        uint address = Native.Address)
        {
            if (index < 0) throw new ArgumentOutOfRangeException("index");
            return OpenPort(Native.DEVICE_UDISK, 0, index, null, 57600, password, packetSize,
                            address, "mass-storage module " + index);
        }

        static FingerprintModule OpenPort(int deviceType, int comPort, int index, string path,
                                          int baud, byte[] password, int packetSize,
                                          uint address, string name)
        {
            if (baud % 9600 != 0 || baud / 9600 < 1 || baud / 9600 > 12)
                throw new ArgumentOutOfRangeException("baud", "a multiple of 9600 up to 115200");
            int sizeCode = PacketSizeCode(packetSize);
            byte[] secret = password ?? new byte[4];
            if (secret.Length != 4)
                throw new ArgumentException("a password is 4 bytes", "password");
            IntPtr opened;
            int code, osError = 0;
            var osText = new byte[Native.KRT_OS_ERROR_TEXT_SIZE];
            lock (Opening) lock (Host.Ports) {
                KrtException.Check(Native.KRTSetOpenPassword(secret), "KRTSetOpenPassword");
                string before = null;
                if (path != null) {
                    comPort = Host.BorrowablePort();
                    before = Host.ComPortName(comPort);
                    if (Native.KRTSetComPortName(comPort, path) != Native.KRT_OK)
                        throw new ArgumentException("the port name is too long", "port");
                }
                try {
                    code = Native.KRTOpenDeviceEx(out opened, deviceType, comPort, baud / 9600,
                                                  sizeCode, index);
                    if (code == Native.KRT_ERR_SEND)
                        osError = Native.KRTGetLastOsError(osText, osText.Length);
                } finally {
                    if (path != null) Native.KRTSetComPortName(comPort, before);
                }
            }
            if (code != Native.KRT_OK) {
                if (opened != IntPtr.Zero) Native.KRTCloseDeviceEx(opened);  // a second attempt's
                if (code == Native.KRT_ERR_SEND || code == Native.KRT_ERR_RECEIVE) {
                    string reason = osError != 0 ? ": " + Host.DecodeSystemText(osText) : "";
                    throw new NoModuleException(code, "KRTOpenDeviceEx", osError,
                                                " on " + name + reason);
                }
                throw KrtException.For(code, "KRTOpenDeviceEx");
            }
            return new FingerprintModule(opened, address);
        }

        static int PacketSizeCode(int packetSize)
        {
            int sizeCode = Array.IndexOf(new[] { 32, 64, 128, 256 }, packetSize);
            if (sizeCode < 0)
                throw new ArgumentOutOfRangeException("packetSize", "32, 64, 128 or 256");
            return sizeCode;
        }

        static int BaudUnits(int baud)
        {
            if (baud % 9600 != 0 || baud / 9600 < 1 || baud / 9600 > 12)
                throw new ArgumentOutOfRangeException("baud", "a multiple of 9600 up to 115200");
            return baud / 9600;
        }

        /// <summary>The library's handle, for Native's functions: call them inside Run, so
        /// that they take their turn with this object's calls and Cancel reaches them;
        /// IntPtr.Zero once closed.</summary>
        public IntPtr Handle { get { return handle; } }

        /// <summary>Whether the module is closed.</summary>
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
                trace = null;
            } finally {
                Monitor.Exit(calls);
            }
            GC.SuppressFinalize(this);
        }

        /// <summary>Closes the module.</summary>
        public void Dispose() { Close(); }

        /// <summary>Ends the operation in progress on this module (a call, or the whole of
        /// a Capture): it throws CancelledException. The cancel is repeated until the
        /// operation ends, so that it is not lost between two calls of the library. With none
        /// in progress nothing happens.</summary>
        public void Cancel() { RequestCancel(Reason.User, -1, CancellationToken.None); }

        // Cancels operation of (-1: the outermost in progress); a deadline's or a token's only
        // while that operation is still in progress.
        void RequestCancel(Reason reason, int of, CancellationToken token)
        {
            lock (state) {
                if (!operating || handle == IntPtr.Zero || active.Count == 0) return;
                if (of < 0) of = active[0];
                if (!active.Contains(of)) return;
                if (pending == Reason.None) {
                    pending = reason;
                    pendingBy = of;
                    pendingToken = token;
                }
                Native.KRTCancel(handle);
                wake.Set();
                if (repeater == null)
                    repeater = new Timer(_ => RepeatCancel(), null, CancelRepeat, CancelRepeat);
            }
        }

        void RepeatCancel()
        {
            lock (state) {
                if (operating && pending != Reason.None && handle != IntPtr.Zero)
                    Native.KRTCancel(handle);
            }
        }

        // One operation: a call, or calls that a cancel, a token and a deadline end together.
        // Holds the calls lock; operations nest on the thread that runs them.
        sealed class Operation : IDisposable
        {
            readonly FingerprintModule module;
            Timer deadline;
            CancellationTokenRegistration registration;
            readonly bool outer;
            readonly bool counted;
            readonly int id;
            readonly IProgress<TransferProgress> previous;  // of the enclosing operation

            public Operation(FingerprintModule module, TimeSpan timeout,
                             CancellationToken token, IProgress<TransferProgress> progress)
            {
                this.module = module;
                module.RefuseCallback();
                Monitor.Enter(module.calls);
                try {
                    if (module.handle == IntPtr.Zero)
                        throw new ObjectDisposedException("Krt.FingerprintModule");
                    outer = module.depth == 0;
                    ++module.depth;
                    counted = true;
                    previous = module.operationProgress;
                    if (progress != null) module.operationProgress = progress;
                    int current;
                    lock (module.state) {
                        current = id = ++module.generation;
                        module.active.Add(id);
                        if (outer) {
                            module.operating = true;
                            module.pending = Reason.None;
                            module.wake.Reset();
                        }
                    }
                    if (outer) {
                        module.caller = Thread.CurrentThread.ManagedThreadId;
                        module.raised = null;
                    }
                    // A nested operation keeps its own deadline and token. TimeSpan.Zero asks
                    // once, with the library's own wait.
                    if (timeout != System.Threading.Timeout.InfiniteTimeSpan &&
                        timeout > TimeSpan.Zero)
                        deadline = new Timer(
                            _ => module.RequestCancel(Reason.Deadline, current,
                                                      CancellationToken.None),
                            null, timeout, System.Threading.Timeout.InfiniteTimeSpan);
                    if (token.CanBeCanceled)
                        registration = token.Register(
                            () => module.RequestCancel(Reason.Token, current, token));
                } catch {
                    Dispose();
                    throw;
                }
            }

            public void Dispose()
            {
                try {
                    if (counted) module.operationProgress = previous;
                    registration.Dispose();
                    if (deadline != null) deadline.Dispose();
                    lock (module.state) {
                        module.active.Remove(id);
                        // The end of the operation a cancel was for ends the cancel: an
                        // enclosing operation may go on after catching its exception.
                        if (outer || (module.pending != Reason.None && module.pendingBy == id)) {
                            module.pending = Reason.None;
                            module.pendingToken = CancellationToken.None;
                            if (module.repeater != null) module.repeater.Dispose();
                            module.repeater = null;
                            module.wake.Reset();
                        }
                        if (outer) module.operating = false;
                    }
                    if (outer) module.caller = -1;
                } finally {
                    if (counted) --module.depth;
                    Monitor.Exit(module.calls);
                }
            }
        }

        Operation Begin(CancellationToken token = default(CancellationToken),
                        IProgress<TransferProgress> progress = null)
        {
            return new Operation(this, System.Threading.Timeout.InfiniteTimeSpan, token,
                                 progress);
        }

        // The exception of an operation that a cancel ended, after the library's -10 or
        // between two calls; lastCode is the last result (for a deadline between captures).
        Exception Ended(string function, int lastCode, TimeSpan timeout)
        {
            Reason reason;
            CancellationToken cancelled;
            lock (state) {
                reason = pending;
                cancelled = pendingToken;
            }
            switch (reason) {
                case Reason.Deadline:
                    return new KrtTimeoutException(lastCode, function, timeout);
                case Reason.Token:
                    return new OperationCanceledException(
                        function + " was cancelled",
                        new CancelledException(Native.KRT_ERR_CANCELLED, function), cancelled);
                default:
                    return new CancelledException(Native.KRT_ERR_CANCELLED, function);
            }
        }

        bool CancelPending
        {
            get { lock (state) return pending != Reason.None; }
        }

        // One call of the library inside the operation in progress: a callback's exception
        // is thrown, a cancel's -10 becomes the operation's exception.
        int Call(string function, Func<IntPtr, int> call, TimeSpan timeout)
        {
            if (CancelPending) throw Ended(function, Native.KRT_ERR_CANCELLED, timeout);
            int code = call(handle);
            if (raised != null) {
                Exception error = raised;
                raised = null;
                ExceptionDispatchInfo.Capture(error).Throw();
            }
            if (code == Native.KRT_ERR_CANCELLED) throw Ended(function, code, timeout);
            return code;
        }

        int Call(string function, Func<IntPtr, int> call)
        {
            return Call(function, call, System.Threading.Timeout.InfiniteTimeSpan);
        }

        // A callback runs inside a call of its module: the library takes no second call on
        // the handle then, and closing it would free it under the call.
        void RefuseCallback()
        {
            if (inCallback && caller == Thread.CurrentThread.ManagedThreadId)
                throw new InvalidOperationException("a callback must not call its own module");
        }

        [ThreadStatic] static bool inCallback;

        void Run(string function, Func<IntPtr, int> call,
                 CancellationToken cancellation = default(CancellationToken),
                 IProgress<TransferProgress> progressTo = null)
        {
            using (Begin(cancellation, progressTo))
                KrtException.Check(Call(function, call), function);
        }

        /// <summary>Runs work on this module as one operation: Cancel and the token end
        /// whichever call of it is in progress (the token with OperationCanceledException),
        /// and other threads' calls wait until it is done.</summary>
        public T Run<T>(Func<FingerprintModule, T> work, CancellationToken cancellation)
        {
            if (work == null) throw new ArgumentNullException("work");
            using (Begin(cancellation)) return work(this);
        }

        /// <summary>Run on a thread of the pool.</summary>
        public Task<T> RunAsync<T>(Func<FingerprintModule, T> work,
                                   CancellationToken cancellation = default(CancellationToken))
        {
            if (work == null) throw new ArgumentNullException("work");
            return Task.Factory.StartNew(() => Run(work, cancellation), cancellation,
                                         TaskCreationOptions.LongRunning, TaskScheduler.Default);
        }

        // -- Capture, enrolment and matching

        /// <summary>Captures an image into the module's image buffer (KRTGetImage);
        /// NoFingerException when no finger is there.</summary>
        public void GetImage() { Run("KRTGetImage", h => Native.KRTGetImage(h, Address)); }

        /// <summary>GetImage, asked again every 50 ms while no finger is there, until the
        /// timeout: then KrtTimeoutException (Code 2), also when the module holds its answer
        /// past the deadline (the library's call is cancelled; Code -10 when no answer came
        /// at all). TimeSpan.Zero asks once,
        /// Timeout.InfiniteTimeSpan waits without end. Cancel ends it with
        /// CancelledException, the token with OperationCanceledException, between two
        /// captures too.</summary>
        public void Capture(TimeSpan timeout,
                            CancellationToken cancellation = default(CancellationToken))
        {
            if (timeout < TimeSpan.Zero && timeout != System.Threading.Timeout.InfiniteTimeSpan)
                throw new ArgumentOutOfRangeException("timeout");
            var watch = System.Diagnostics.Stopwatch.StartNew();
            using (new Operation(this, timeout, cancellation, null)) {
                int last = Native.KRT_ERR_CANCELLED;  // the module's last answer
                while (true) {
                    int code;
                    try {
                        code = Call("KRTGetImage", h => Native.KRTGetImage(h, Address), timeout);
                    } catch (KrtTimeoutException) when (last == 2) {
                        // the deadline cut a capture short: the module had said no finger
                        throw new KrtTimeoutException(last, "KRTGetImage", timeout);
                    }
                    last = code;
                    if (code != 2) {
                        KrtException.Check(code, "KRTGetImage");
                        return;
                    }
                    TimeSpan pause = TimeSpan.FromMilliseconds(50);
                    if (timeout != System.Threading.Timeout.InfiniteTimeSpan) {
                        TimeSpan left = timeout - watch.Elapsed;
                        if (left <= TimeSpan.Zero)
                            throw new KrtTimeoutException(code, "KRTGetImage", timeout);
                        if (left < pause) pause = left;
                    }
                    wake.Wait(pause);
                    if (CancelPending) throw Ended("KRTGetImage", code, timeout);
                }
            }
        }

        /// <summary>Capture on a thread of the pool.</summary>
        public Task CaptureAsync(TimeSpan timeout,
                                 CancellationToken cancellation = default(CancellationToken))
        {
            return Task.Factory.StartNew(() => Capture(timeout, cancellation), cancellation,
                                         TaskCreationOptions.LongRunning, TaskScheduler.Default);
        }

        /// <summary>Turns the captured image into features in feature buffer 1 or 2
        /// (KRTGenChar).</summary>
        public void GenChar(int buffer)
        {
            Run("KRTGenChar", h => Native.KRTGenChar(h, Address, buffer));
        }

        /// <summary>Combines feature buffers 1 and 2 into a template in both
        /// (KRTRegModule).</summary>
        public void RegModel() { Run("KRTRegModule", h => Native.KRTRegModule(h, Address)); }

        /// <summary>Matches feature buffers 1 and 2: the module's raw score, or
        /// NoMatchException (KRTMatch).</summary>
        public int Match()
        {
            int score = 0;
            int code;
            using (Begin()) code = Call("KRTMatch", h => Native.KRTMatch(h, Address, out score));
            if (code != Native.KRT_OK) {
                KrtException error = KrtException.For(code, "KRTMatch");
                var noMatch = error as NoMatchException;
                if (noMatch != null) noMatch.Score = score;
                throw error;
            }
            return score;
        }

        /// <summary>Searches pages start .. start + count - 1 (KRTSearch): the page found,
        /// and its score (20..100); NotFoundException when none matches.</summary>
        public int Search(int buffer, int start, int count, out int score)
        {
            SearchResult found = Search(buffer, start, count, CancellationToken.None);
            score = found.Score;
            return found.Page;
        }

        /// <summary>Search, which the token ends.</summary>
        public SearchResult Search(int buffer, int start, int count,
                                   CancellationToken cancellation)
        {
            int page = 0, score = 0;
            Run("KRTSearch", h => Native.KRTSearch(h, Address, buffer, start, count, out page,
                                                   out score), cancellation);
            return new SearchResult(page, score);
        }

        /// <summary>Search on a thread of the pool.</summary>
        public Task<SearchResult> SearchAsync(int buffer, int start, int count,
            CancellationToken cancellation = default(CancellationToken))
        {
            return RunAsync(m => m.Search(buffer, start, count, CancellationToken.None),
                            cancellation);
        }

        /// <summary>Search with the module's fast search (KRTHighSpeedSearch).</summary>
        public SearchResult HighSpeedSearch(int buffer, int start, int count,
            CancellationToken cancellation = default(CancellationToken))
        {
            int page = 0, score = 0;
            Run("KRTHighSpeedSearch", h => Native.KRTHighSpeedSearch(h, Address, buffer, start,
                                                                     count, out page,
                                                                     out score), cancellation);
            return new SearchResult(page, score);
        }

        // -- Template library

        /// <summary>Stores feature buffer buffer into library page page (KRTStoreChar).</summary>
        public void Store(int buffer, int page)
        {
            Run("KRTStoreChar", h => Native.KRTStoreChar(h, Address, buffer, page));
        }

        /// <summary>Loads library page page into feature buffer buffer (KRTLoadChar).</summary>
        public void Load(int buffer, int page)
        {
            Run("KRTLoadChar", h => Native.KRTLoadChar(h, Address, buffer, page));
        }

        /// <summary>Deletes count pages from page on (KRTDelChar).</summary>
        public void Delete(int page, int count = 1)
        {
            Run("KRTDelChar", h => Native.KRTDelChar(h, Address, page, count));
        }

        /// <summary>Empties the template library (KRTEmpty).</summary>
        public void Empty() { Run("KRTEmpty", h => Native.KRTEmpty(h, Address)); }

        /// <summary>The number of templates in the library (KRTTemplateNum).</summary>
        public int TemplateCount()
        {
            int count = 0;
            Run("KRTTemplateNum", h => Native.KRTTemplateNum(h, Address, out count));
            return count;
        }

        /// <summary>The 32 bytes of index table block (pages block * 256 and on, one bit a
        /// page, KRTReadIndexTable).</summary>
        public byte[] ReadIndexTable(int block)
        {
            var table = new byte[32];
            Run("KRTReadIndexTable", h => Native.KRTReadIndexTable(h, Address, block, table));
            return table;
        }

        /// <summary>The pages that hold a template.</summary>
        public SortedSet<int> IndexTable()
        {
            var pages = new SortedSet<int>();
            var table = new byte[32];
            using (Begin()) {
                for (int block = 0; block < 256; ++block) {
                    int code = Call("KRTReadIndexTable",
                                    h => Native.KRTReadIndexTable(h, Address, block, table));
                    if (code > 0 && block > 0) break;  // past the end of the library
                    KrtException.Check(code, "KRTReadIndexTable");
                    for (int bit = 0; bit < 256; ++bit)
                        if ((table[bit / 8] >> (bit % 8) & 1) != 0) pages.Add(block * 256 + bit);
                }
            }
            return pages;
        }

        // -- Module configuration and system

        /// <summary>Verifies a 4-byte password with the module (KRTVfyPwd);
        /// WrongPasswordException when it is refused.</summary>
        public void VerifyPassword(byte[] password)
        {
            byte[] copy = Password(password);
            Run("KRTVfyPwd", h => Native.KRTVfyPwd(h, Address, copy));
        }

        /// <summary>Sets the module's password, which every later open must give
        /// (KRTSetPwd).</summary>
        public void SetPassword(byte[] password)
        {
            byte[] copy = Password(password);
            Run("KRTSetPwd", h => Native.KRTSetPwd(h, Address, copy));
        }

        static byte[] Password(byte[] password)
        {
            if (password == null) throw new ArgumentNullException("password");
            if (password.Length != 4)
                throw new ArgumentException("a password is 4 bytes", "password");
            return (byte[])password.Clone();
        }

        /// <summary>Sets the module's baud rate (a multiple of 9600 up to 115200,
        /// KRTSetBaud); the host keeps its own: open the module again at the new
        /// rate.</summary>
        public void SetBaudRate(int baud)
        {
            int units = BaudUnits(baud);
            Run("KRTSetBaud", h => Native.KRTSetBaud(h, Address, units));
        }

        /// <summary>Sets the module's security level (1..5 on common modules,
        /// KRTSetSecurLevel).</summary>
        public void SetSecurityLevel(int level)
        {
            Run("KRTSetSecurLevel", h => Native.KRTSetSecurLevel(h, Address, level));
        }

        /// <summary>Sets the module's data packet size: 32, 64, 128 or 256 bytes
        /// (KRTSetPacketSize).</summary>
        public void SetPacketSize(int packetSize)
        {
            int code = PacketSizeCode(packetSize);
            Run("KRTSetPacketSize", h => Native.KRTSetPacketSize(h, Address, code));
        }

        /// <summary>SetBaudRate, SetSecurityLevel and SetPacketSize in one call, stopping at
        /// the first refusal (KRTSetBLS).</summary>
        public void SetBaudLevelAndPacketSize(int baud, int level, int packetSize)
        {
            int units = BaudUnits(baud), code = PacketSizeCode(packetSize);
            Run("KRTSetBLS", h => Native.KRTSetBLS(h, Address, units, level, code));
        }

        /// <summary>The 32 bytes of notepad page page (KRTReadInfo).</summary>
        public byte[] ReadNotepad(int page)
        {
            var data = new byte[32];
            Run("KRTReadInfo", h => Native.KRTReadInfo(h, Address, page, data));
            return data;
        }

        /// <summary>Writes notepad page page: at most 32 bytes, the rest zero
        /// (KRTWriteInfo).</summary>
        public void WriteNotepad(int page, byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (data.Length > 32) throw new ArgumentException("at most 32 bytes", "data");
            var padded = new byte[32];
            Array.Copy(data, padded, data.Length);
            Run("KRTWriteInfo", h => Native.KRTWriteInfo(h, Address, page, padded));
        }

        /// <summary>The module's random bytes: the 4 a common module sends
        /// (KRTGetRandomData).</summary>
        public byte[] GetRandomData()
        {
            var data = new byte[Native.KRT_RANDOM_DATA_MAX];
            Run("KRTGetRandomData", h => Native.KRTGetRandomData(h, Address, data));
            Array.Resize(ref data, 4);
            return data;
        }

        /// <summary>Runs a user-defined module command (KRTDoUserDefine).</summary>
        public void UserDefine(int subCode, int value)
        {
            Run("KRTDoUserDefine", h => Native.KRTDoUserDefine(h, Address, subCode, value));
        }

        /// <summary>Plays bit patterns on the module's LED and sound outputs, 50 ms a step
        /// (KRTSetledsound; failed exchanges are not reported).</summary>
        public void SetLedSound(int pattern4, int pattern3, int pattern5, int startMask,
                                int steps)
        {
            Run("KRTSetledsound", h => Native.KRTSetledsound(h, Address, pattern4, pattern3,
                                                             pattern5, startMask, steps));
        }

        /// <summary>Has the module burn its code (KRTBurnCode).</summary>
        public void BurnCode(int value)
        {
            Run("KRTBurnCode", h => Native.KRTBurnCode(h, Address, value, 1, 0));
        }

        /// <summary>Clears the module's flag (KRTClearT7nFLAG).</summary>
        public void ClearFlag()
        {
            Run("KRTClearT7nFLAG", h => Native.KRTClearT7nFLAG(h, Address));
        }

        /// <summary>Puts the module to sleep (KRTSleep).</summary>
        public void Sleep() { Run("KRTSleep", h => Native.KRTSleep(h, Address)); }

        // -- Template, information-page and image transfer

        /// <summary>The template of feature buffer buffer (KRTUpChar).</summary>
        public byte[] UpChar(int buffer,
                             CancellationToken cancellation = default(CancellationToken),
                             IProgress<TransferProgress> progressTo = null)
        {
            Host.Sizes.EnterReadLock();
            try {
                var data = new byte[Math.Max(Host.TemplateLength(), 1)];
                int length = 0;
                Run("KRTUpChar", h => Native.KRTUpChar(h, Address, buffer, data, out length),
                    cancellation, progressTo);
                Array.Resize(ref data, Math.Max(0, Math.Min(length, data.Length)));
                return data;
            } finally {
                Host.Sizes.ExitReadLock();
            }
        }

        /// <summary>UpChar on a thread of the pool.</summary>
        public Task<byte[]> UpCharAsync(int buffer, IProgress<TransferProgress> progressTo = null,
            CancellationToken cancellation = default(CancellationToken))
        {
            return RunAsync(m => m.UpChar(buffer, CancellationToken.None, progressTo),
                            cancellation);
        }

        /// <summary>Downloads a template into feature buffer buffer (KRTDownChar).</summary>
        public void DownChar(int buffer, byte[] data,
                             CancellationToken cancellation = default(CancellationToken),
                             IProgress<TransferProgress> progressTo = null)
        {
            if (data == null || data.Length == 0) throw new ArgumentException("a template", "data");
            Host.Sizes.EnterReadLock();
            try {
                Run("KRTDownChar", h => Native.KRTDownChar(h, Address, buffer, data, data.Length),
                    cancellation, progressTo);
            } finally {
                Host.Sizes.ExitReadLock();
            }
        }

        /// <summary>DownChar on a thread of the pool.</summary>
        public Task DownCharAsync(int buffer, byte[] data,
                                  IProgress<TransferProgress> progressTo = null,
                                  CancellationToken cancellation = default(CancellationToken))
        {
            return RunAsync(m => {
                m.DownChar(buffer, data, CancellationToken.None, progressTo);
                return true;
            }, cancellation);
        }

        /// <summary>Uploads the template of feature buffer buffer into a file
        /// (KRTUpChar2File).</summary>
        public void UpCharToFile(int buffer, string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            Host.Sizes.EnterReadLock();
            try {
                Run("KRTUpChar2File", h => Native.KRTUpChar2File(h, Address, buffer, path));
            } finally {
                Host.Sizes.ExitReadLock();
            }
        }

        /// <summary>Downloads a template file into feature buffer buffer
        /// (KRTDownCharFromFile).</summary>
        public void DownCharFromFile(int buffer, string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            Host.Sizes.EnterReadLock();
            try {
                Run("KRTDownCharFromFile",
                    h => Native.KRTDownCharFromFile(h, Address, buffer, path));
            } finally {
                Host.Sizes.ExitReadLock();
            }
        }

        /// <summary>The module's 512-byte information page (KRTReadInfPage).</summary>
        public byte[] ReadInfoPage()
        {
            var data = new byte[512];
            Run("KRTReadInfPage", h => Native.KRTReadInfPage(h, Address, data));
            return data;
        }

        /// <summary>The module's image: width x height grey bytes, row 0 on top
        /// (KRTUpImage).</summary>
        public byte[] UpImage(CancellationToken cancellation = default(CancellationToken),
                              IProgress<TransferProgress> progressTo = null)
        {
            Host.Sizes.EnterReadLock();
            try {
                int width, height, size = 0;
                Host.ImageSize(out width, out height);
                if (width < 1 || height < 1)
                    throw new InvalidOperationException("the image geometry has no pixels");
                var image = new byte[width * height];
                Run("KRTUpImage", h => Native.KRTUpImage(h, Address, image, out size),
                    cancellation, progressTo);
                return image;
            } finally {
                Host.Sizes.ExitReadLock();
            }
        }

        /// <summary>UpImage on a thread of the pool.</summary>
        public Task<byte[]> UpImageAsync(IProgress<TransferProgress> progressTo = null,
            CancellationToken cancellation = default(CancellationToken))
        {
            return RunAsync(m => m.UpImage(CancellationToken.None, progressTo), cancellation);
        }

        /// <summary>Downloads an image laid out as UpImage gives it (row 0 on top,
        /// KRTDownImage).</summary>
        public void DownImage(byte[] image,
                              CancellationToken cancellation = default(CancellationToken),
                              IProgress<TransferProgress> progressTo = null)
        {
            Host.Sizes.EnterReadLock();
            try {
                int width, height;
                Host.CheckImage(image);
                Host.ImageSize(out width, out height);
                // The library sends the rows last first, as a BMP file holds them.
                byte[] flipped = Host.Flipped(image, width, height);
                Run("KRTDownImage", h => Native.KRTDownImage(h, Address, flipped, flipped.Length),
                    cancellation, progressTo);
            } finally {
                Host.Sizes.ExitReadLock();
            }
        }

        /// <summary>DownImage on a thread of the pool.</summary>
        public Task DownImageAsync(byte[] image, IProgress<TransferProgress> progressTo = null,
                                   CancellationToken cancellation = default(CancellationToken))
        {
            return RunAsync(m => {
                m.DownImage(image, CancellationToken.None, progressTo);
                return true;
            }, cancellation);
        }

        // -- Progress and trace

        /// <summary>Raised as this module's transfers move their data, on the thread of the
        /// transfer. With no handler (and no OnProgress callback) the reports go to
        /// Host.OnProgress's.</summary>
        public event EventHandler<TransferProgressEventArgs> Progress
        {
            add { lock (state) progressEvent += value; }
            remove { lock (state) progressEvent -= value; }
        }

        /// <summary>Calls callback(bytesDone, bytesExpected) as this module's transfers move
        /// their data; null turns it off.</summary>
        public void OnProgress(Action<int, int> callback)
        {
            lock (state) progressAction = callback;
        }

        void OnNativeProgress(IntPtr h, int done, int expected, IntPtr context)
        {
            bool was = inCallback;
            inCallback = true;
            try {
                Action<int, int> action;
                EventHandler<TransferProgressEventArgs> handlers;
                lock (state) {
                    action = progressAction;
                    handlers = progressEvent;
                }
                var report = new TransferProgress(done, expected);
                if (operationProgress != null) operationProgress.Report(report);
                if (action != null) action(done, expected);
                if (handlers != null) handlers(this, new TransferProgressEventArgs(report));
                if (action == null && handlers == null && operationProgress == null) {
                    Action<int, int> shared = Host.ProgressAction;
                    if (shared != null) shared(done, expected);
                }
            } catch (Exception e) {
                if (raised == null) raised = e;
            } finally {
                inCallback = was;
            }
        }

        /// <summary>Calls callback(direction, bytes) with every frame sent and received
        /// (KRTSetTraceCallback); null turns it off.</summary>
        public void OnTrace(Action<int, byte[]> callback)
        {
            Native.TraceCallback thunk = null;
            if (callback != null) {
                thunk = (h, direction, bytes, length, context) => {
                    bool was = inCallback;
                    inCallback = true;
                    try {
                        var data = new byte[Math.Max(length, 0)];
                        if (length > 0) Marshal.Copy(bytes, data, 0, length);
                        callback(direction, data);
                    } catch (Exception e) {
                        if (raised == null) raised = e;
                    } finally {
                        inCallback = was;
                    }
                };
            }
            Run("KRTSetTraceCallback", h => Native.KRTSetTraceCallback(h, thunk, IntPtr.Zero));
            trace = thunk;
        }
    }
}
