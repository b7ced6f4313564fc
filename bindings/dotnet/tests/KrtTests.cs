// SPDX-License-Identifier: MIT
// The C# binding against the library and the simulated module.
//
//   mono KrtTests.exe KRT.H KRT-SIM
//
// Starts krt-sim as it needs it; prints each failed case and exits 1 when any case failed.
// The file uses System.Reflection and Krt together, as applications do: no type name of the
// binding may clash with one of System.Reflection (Module, say).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;
using Krt;

// One krt-sim process serving a module at Link.
sealed class Sim : IDisposable
{
    static int count;
    readonly Process process;
    readonly string directory;
    public readonly string Link;

    public Sim(string program, params string[] options)
    {
        directory = Path.Combine(Path.GetTempPath(),
            "krt-cs-" + Process.GetCurrentProcess().Id + "-" + Interlocked.Increment(ref count));
        Directory.CreateDirectory(directory);
        Link = Path.Combine(directory, "module");
        var info = new ProcessStartInfo(program,
            "--link " + Link + " " + string.Join(" ", options)) {
            UseShellExecute = false, RedirectStandardOutput = true
        };
        process = Process.Start(info);
        for (int i = 0; i < 200 && !File.Exists(Link); ++i) Thread.Sleep(20);
        if (!File.Exists(Link)) throw new Exception("krt-sim did not start");
    }

    public void Dispose()
    {
        if (!process.HasExited) process.Kill();
        process.WaitForExit();
        if (Directory.Exists(directory)) Directory.Delete(directory, true);
    }
}

static class Program
{
    static string header, simProgram;
    static int failed;

    static void Check(bool condition, string what)
    {
        if (!condition) throw new Exception("check failed: " + what);
    }

    // Simulator options that spoil the replies after those of an open (its probe that brings
    // the line in step, and its password check) with faults.
    static string[] AfterOpen(params string[] faults)
    {
        var options = new List<string> { "--fault", "late:0", "--fault", "late:0" };
        foreach (string fault in faults) options.AddRange(new[] { "--fault", fault });
        return options.ToArray();
    }

    static T Throws<T>(Action action) where T : Exception
    {
        try {
            action();
        } catch (T e) {
            return e;
        } catch (AggregateException e) when (e.InnerException is T) {
            return (T)e.InnerException;
        }
        throw new Exception("no " + typeof(T).Name);
    }

    // The milliseconds action takes.
    static long Timed(Action action)
    {
        var watch = Stopwatch.StartNew();
        action();
        return watch.ElapsedMilliseconds;
    }

    static void Enrol(FingerprintModule module, int page)
    {
        for (int buffer = 1; buffer <= 2; ++buffer) {
            module.Capture(TimeSpan.FromSeconds(5));
            module.GenChar(buffer);
        }
        module.RegModel();
        module.Store(1, page);
    }

    // Every export of krt.h, as the build reads the export list, with its parameter count.
    static Dictionary<string, int> HeaderExports()
    {
        var exports = new Dictionary<string, int>();
        var pattern = new Regex(@"KRT_API\s+(KRT\w*)\s*\(([^)]*)\)");
        foreach (Match m in pattern.Matches(File.ReadAllText(header))) {
            string parameters = Regex.Replace(m.Groups[2].Value, @"\s+", " ").Trim();
            exports[m.Groups[1].Value] =
                parameters == "" || parameters == "void" ? 0 : parameters.Split(',').Length;
        }
        return exports;
    }

    static void EveryExportIsDeclared()
    {
        Dictionary<string, int> exports = HeaderExports();
        Check(exports.Count > 50, "exports found in krt.h");
        var problems = new List<string>();
        var declared = new HashSet<string>();
        foreach (MethodInfo method in typeof(Native).GetMethods(BindingFlags.Public |
                                                                 BindingFlags.Static)) {
            var import = (DllImportAttribute)Attribute.GetCustomAttribute(
                method, typeof(DllImportAttribute));
            if (import == null) continue;
            string name = import.EntryPoint ?? method.Name;
            declared.Add(name);
            if (name != method.Name) problems.Add(method.Name + " imports " + name);
            if (import.CallingConvention != CallingConvention.StdCall)
                problems.Add(name + " is not StdCall");
            if (!exports.ContainsKey(name))
                problems.Add(name + " is not in krt.h");
            else if (exports[name] != method.GetParameters().Length)
                problems.Add(name + ": " + method.GetParameters().Length + " parameters, krt.h has "
                             + exports[name]);
        }
        foreach (string name in exports.Keys)
            if (!declared.Contains(name)) problems.Add(name + " is not declared");
        Check(problems.Count == 0, string.Join("; ", problems));
    }

    // The wrapper of every export: the type it belongs to and the member.
    static readonly Dictionary<string, string> Wrappers = new Dictionary<string, string> {
        { "KRTOpenDeviceEx", "FingerprintModule.Open" },
        { "KRTCloseDeviceEx", "FingerprintModule.Close" },
        { "KRTVfyPwd", "FingerprintModule.VerifyPassword" },
        { "KRTGetUDiskNum", "Host.MassStorageDrives" },
        { "KRTGetImage", "FingerprintModule.GetImage" },
        { "KRTGenChar", "FingerprintModule.GenChar" },
        { "KRTMatch", "FingerprintModule.Match" },
        { "KRTSearch", "FingerprintModule.Search" },
        { "KRTHighSpeedSearch", "FingerprintModule.HighSpeedSearch" },
        { "KRTRegModule", "FingerprintModule.RegModel" },
        { "KRTStoreChar", "FingerprintModule.Store" },
        { "KRTLoadChar", "FingerprintModule.Load" },
        { "KRTDelChar", "FingerprintModule.Delete" },
        { "KRTEmpty", "FingerprintModule.Empty" },
        { "KRTTemplateNum", "FingerprintModule.TemplateCount" },
        { "KRTReadIndexTable", "FingerprintModule.ReadIndexTable" },
        { "KRTSetBaud", "FingerprintModule.SetBaudRate" },
        { "KRTSetSecurLevel", "FingerprintModule.SetSecurityLevel" },
        { "KRTSetPacketSize", "FingerprintModule.SetPacketSize" },
        { "KRTSetBLS", "FingerprintModule.SetBaudLevelAndPacketSize" },
        { "KRTSetPwd", "FingerprintModule.SetPassword" },
        { "KRTReadInfo", "FingerprintModule.ReadNotepad" },
        { "KRTWriteInfo", "FingerprintModule.WriteNotepad" },
        { "KRTGetRandomData", "FingerprintModule.GetRandomData" },
        { "KRTDoUserDefine", "FingerprintModule.UserDefine" },
        { "KRTSetledsound", "FingerprintModule.SetLedSound" },
        { "KRTBurnCode", "FingerprintModule.BurnCode" },
        { "KRTClearT7nFLAG", "FingerprintModule.ClearFlag" },
        { "KRTSleep", "FingerprintModule.Sleep" },
        { "KRTSetCharLen", "Host.SetTemplateLength" },
        { "KRTGetCharLen", "Host.TemplateLength" },
        { "KRTUpChar", "FingerprintModule.UpChar" },
        { "KRTDownChar", "FingerprintModule.DownChar" },
        { "KRTUpChar2File", "FingerprintModule.UpCharToFile" },
        { "KRTDownCharFromFile", "FingerprintModule.DownCharFromFile" },
        { "KRTReadInfPage", "FingerprintModule.ReadInfoPage" },
        { "KRTUpImage", "FingerprintModule.UpImage" },
        { "KRTDownImage", "FingerprintModule.DownImage" },
        { "KRTSetIMGLen", "Host.SetImageSize" },
        { "KRTGetIMGLen", "Host.ImageSize" },
        { "KRTImgData2BMP", "Host.WriteBmp" },
        { "KRTGetImgDataFromBMP", "Host.ReadBmp" },
        { "KRTColorBMP", "Host.ColorBmp" },
        { "KRTByteTOBase64", "Host.ToBase64" },
        { "KRTBase64TOByte", "Host.FromBase64" },
        { "KRTByteToHexstr", "Host.ToHex" },
        { "KRTHexstrToByte", "Host.FromHex" },
        { "KRTWriteFile", "Host.WriteFile" },
        { "KRTReadFile", "Host.ReadFile" },
        { "KRTErr2Str", "Host.ErrorText" },
        { "KRTShowFingerData", "Host.ShowImage" },
        { "KRTSetDisplayName", "Host.SetDisplayName" },
        { "KRTSetOpenPassword", "FingerprintModule.Open" },
        { "KRTSetComPortName", "Host.SetComPortName" },
        { "KRTSetProgressCallback", "Host.OnProgress" },
        { "KRTCancel", "FingerprintModule.Cancel" },
        { "KRTSetHandleProgressCallback", "FingerprintModule.OnProgress" },
        { "KRTSetTraceCallback", "FingerprintModule.OnTrace" },
        { "KRTGetVersion", "Host.LibraryVersion" },
        { "KRTGetLastOsError", "Host.LastOsError" },
    };

    static void EveryExportHasAWrapper()
    {
        var problems = new List<string>();
        foreach (string export in HeaderExports().Keys) {
            string wrapper;
            if (!Wrappers.TryGetValue(export, out wrapper)) {
                problems.Add(export + " has no wrapper");
                continue;
            }
            string[] parts = wrapper.Split('.');
            Type type = typeof(Host).Assembly.GetType("Krt." + parts[0]);
            if (type == null || type.GetMember(parts[1]).Length == 0)
                problems.Add(export + ": no " + wrapper);
        }
        Check(problems.Count == 0, string.Join("; ", problems));
    }

    // Each device wrapper against the simulator: it answers without an exception and sends
    // the frame of its own instruction (the byte after the length in the first frame).
    static void DeviceWrappers()
    {
        var calls = new[] {
            new { Name = "VerifyPassword", Code = 0x13,
                  Call = (Action<FingerprintModule>)(m => m.VerifyPassword(new byte[4])) },
            new { Name = "SetSecurityLevel", Code = 0x0E,
                  Call = (Action<FingerprintModule>)(m => m.SetSecurityLevel(3)) },
            new { Name = "SetPacketSize", Code = 0x0E,
                  Call = (Action<FingerprintModule>)(m => m.SetPacketSize(128)) },
            new { Name = "SetBaudRate", Code = 0x0E,
                  Call = (Action<FingerprintModule>)(m => m.SetBaudRate(57600)) },
            new { Name = "SetBaudLevelAndPacketSize", Code = 0x0E,
                  Call = (Action<FingerprintModule>)(m =>
                      m.SetBaudLevelAndPacketSize(57600, 3, 128)) },
            new { Name = "SetPassword", Code = 0x12,
                  Call = (Action<FingerprintModule>)(m => m.SetPassword(new byte[4])) },
            new { Name = "WriteNotepad", Code = 0x18,
                  Call = (Action<FingerprintModule>)(m =>
                      m.WriteNotepad(3, new byte[] { 1, 2, 3 })) },
            new { Name = "ReadNotepad", Code = 0x19,
                  Call = (Action<FingerprintModule>)(m =>
                      Check(m.ReadNotepad(3).SequenceEqual(
                          new byte[] { 1, 2, 3 }.Concat(new byte[29])), "notepad page 3")) },
            new { Name = "GetRandomData", Code = 0x14,
                  Call = (Action<FingerprintModule>)(m =>
                      Check(m.GetRandomData().Length == 4, "4 random bytes")) },
            new { Name = "UserDefine", Code = 0x1E,
                  Call = (Action<FingerprintModule>)(m => m.UserDefine(4, 1)) },
            new { Name = "SetLedSound", Code = 0x1E,
                  Call = (Action<FingerprintModule>)(m => m.SetLedSound(1, 0, 1, 1, 1)) },
            new { Name = "BurnCode", Code = 0x1A,
                  Call = (Action<FingerprintModule>)(m => m.BurnCode(0)) },
            new { Name = "ClearFlag", Code = 0x36,
                  Call = (Action<FingerprintModule>)(m => m.ClearFlag()) },
            new { Name = "HighSpeedSearch", Code = 0x1B,
                  Call = (Action<FingerprintModule>)(m =>
                      Check(m.HighSpeedSearch(1, 0, 1000).Page == 5, "found in page 5")) },
            new { Name = "Match", Code = 0x03,
                  Call = (Action<FingerprintModule>)(m => Check(m.Match() > 0, "a score")) },
            new { Name = "Load", Code = 0x07,
                  Call = (Action<FingerprintModule>)(m => m.Load(2, 5)) },
            new { Name = "ReadIndexTable", Code = 0x1F,
                  Call = (Action<FingerprintModule>)(m =>
                      Check(m.ReadIndexTable(0)[0] == 1 << 5, "page 5 in the table")) },
            new { Name = "UpCharToFile", Code = 0x08,
                  Call = (Action<FingerprintModule>)(m => m.UpCharToFile(1, TemplateFile)) },
            new { Name = "DownCharFromFile", Code = 0x09,
                  Call = (Action<FingerprintModule>)(m => m.DownCharFromFile(2, TemplateFile)) },
            new { Name = "Delete", Code = 0x0C,
                  Call = (Action<FingerprintModule>)(m => m.Delete(5)) },
            new { Name = "Sleep", Code = 0x33, Call = (Action<FingerprintModule>)(m => m.Sleep()) },
        };
        using (var sim = new Sim(simProgram))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
            Enrol(module, 5);
            module.GetImage();
            module.GenChar(1);
            module.GetImage();
            module.GenChar(2);
            var problems = new List<string>();
            foreach (var c in calls) {
                var sent = new List<byte[]>();
                module.OnTrace((direction, bytes) => {
                    if (direction == Native.KRT_TRACE_SENT) sent.Add(bytes);
                });
                try {
                    c.Call(module);
                    if (sent.Count == 0 || sent[0].Length < 10 || sent[0][9] != c.Code)
                        problems.Add(c.Name + " did not send instruction " + c.Code);
                } catch (Exception e) {
                    problems.Add(c.Name + ": " + e.Message);
                }
            }
            module.OnTrace(null);
            File.Delete(TemplateFile);
            // The handle for Native's own calls, inside an operation of the module.
            int count = module.Run(m => {
                int n;
                Check(Native.KRTTemplateNum(m.Handle, m.Address, out n) == 0, "KRTTemplateNum");
                return n;
            }, CancellationToken.None);
            Check(count == 0, "Native through Handle: " + count);
            Check(problems.Count == 0, string.Join("; ", problems));
        }
    }

    static string TemplateFile
    {
        get {
            return Path.Combine(Path.GetTempPath(),
                                "krt-cs-" + Process.GetCurrentProcess().Id + ".tpl");
        }
    }

    static void HostUtilities()
    {
        var cases = new[] {
            new { Data = new byte[0], Text = "" },
            new { Data = new byte[] { 0x66 }, Text = "Zg==" },
            new { Data = new byte[] { 0x66, 0x6F, 0x6F }, Text = "Zm9v" },
        };
        foreach (var c in cases) {
            Check(Host.ToBase64(c.Data) == c.Text, "Base64 of " + c.Text);
            Check(Host.FromBase64(c.Text).SequenceEqual(c.Data), "bytes of " + c.Text);
        }
        Check(Host.FromBase64("Zm9v\0Zm9v").Length == 3, "Base64 ends at the NUL");
        Check(Host.ToHex(new byte[] { 0, 0xAB }) == "00AB", "hex");
        Check(Host.FromHex("00ab").SequenceEqual(new byte[] { 0, 0xAB }), "bytes of hex");
        Check(Host.ErrorText(2) == "There is no finger on the sensor", "text of 2");
        Check(Host.LibraryVersion().Major >= 1, "library version");
        Host.SetTemplateLength(Host.TemplateLength());
        Host.SetDisplayName(null);

        string directory = Path.Combine(Path.GetTempPath(), "krt-cs-host-" +
                                        Process.GetCurrentProcess().Id);
        Directory.CreateDirectory(directory);
        try {
            int width, height;
            Host.ImageSize(out width, out height);
            var image = new byte[width * height];
            for (int i = 0; i < image.Length; ++i) image[i] = (byte)(i / width);
            string bmp = Path.Combine(directory, "finger.bmp");
            Host.WriteBmp(bmp, image);
            Check(new FileInfo(bmp).Length == 1078 + image.Length, "the BMP's length");
            Check(Host.ReadBmp(bmp).SequenceEqual(image), "the BMP read back, row 0 on top");
            string colour = Path.Combine(directory, "colour.bmp");
            Host.ColorBmp(colour, bmp, 1);
            Check(File.ReadAllBytes(colour)[28] == 24, "a 24-bit colour BMP");
            string file = Path.Combine(directory, "data");
            Host.WriteFile(file, new byte[] { 1, 2, 3 });
            Check(Host.ReadFile(file, 2).SequenceEqual(new byte[] { 1, 2 }), "file read back");
            Check(Throws<KrtException>(() => Host.ReadFile(file, 4)).Code ==
                  Native.KRT_ERR_FILE_SIZE, "a short file");
        } finally {
            Directory.Delete(directory, true);
        }
        var seen = new List<int>();
        Host.OnProgress((done, expected) => seen.Add(done));
        Host.OnProgress(null);
    }

    // GBK texts decode as GBK, and where no code page 936 is there as visible escapes,
    // never as Latin-1.
    static void Texts()
    {
        byte[] success = { 0xD6, 0xB4, 0xD0, 0xD0, 0xB3, 0xC9, 0xB9, 0xA6, 0 };  // 执行成功
        Check(Host.HasGbk, "mono has code page 936");
        Check(Host.Decode(success) == "\u6267\u884C\u6210\u529F", "GBK decoded");
        MethodInfo decodeWith = typeof(Host).GetMethod("DecodeWith",
            BindingFlags.NonPublic | BindingFlags.Static);
        Check((string)decodeWith.Invoke(null, new object[] { success, null }) ==
              @"\xD6\xB4\xD0\xD0\xB3\xC9\xB9\xA6", "without GBK: escapes");
        Check(Host.Decode(new byte[] { 0xFF, 0x41, 0 }) == @"\xFFA", "a byte that is no GBK");
        Check(Host.Decode(new byte[] { 0x41, 0xD6 }) == @"A\xD6", "a lead byte at the end");
        // The library's Chinese texts, as a Chinese system gets them.
        string lcAll = Environment.GetEnvironmentVariable("LC_ALL");
        Environment.SetEnvironmentVariable("LC_ALL", "zh_CN.GBK");
        try {
            string text = Host.ErrorText(2);
            Check(text.Any(ch => ch >= 0x4E00 && ch <= 0x9FFF) && !text.Contains(@"\x"),
                  "a Chinese text of the library: " + text);
        } finally {
            Environment.SetEnvironmentVariable("LC_ALL", lcAll);
        }
        string osText;
        Check(Throws<NoModuleException>(() => FingerprintModule.Open("/nonexistent/krt")).OsError
              == 2, "ENOENT");
        Check(Host.LastOsError(out osText) == 2 && osText.Length > 0, "the OS error text");
    }

    static void LibraryLoading()
    {
        Check(!Native.UseLibraryResolver(), "mono has no NativeLibrary: dllmap resolves");
        MethodInfo candidates = typeof(Native).GetMethod("LibraryCandidates",
            BindingFlags.NonPublic | BindingFlags.Static);
        string[] names = (string[])candidates.Invoke(null, null);
        Check(names.Last() == "libkrt.so.1", "the run-time library's soname");
        Environment.SetEnvironmentVariable("KRT_LIBRARY", "/opt/krt/libkrt.so.1");
        try {
            names = (string[])candidates.Invoke(null, null);
            Check(names[0] == "/opt/krt/libkrt.so.1", "KRT_LIBRARY first");
        } finally {
            Environment.SetEnvironmentVariable("KRT_LIBRARY", null);
        }
        Check(typeof(Host).Assembly.GetName().Name != "Krt", "the assembly is not named Krt");
        // Module is System.Reflection's: unqualified, it names no type of the binding.
        Module own = typeof(Program).Module;
        Check(own != null, "System.Reflection.Module");
    }

    static void EnrolAndIdentify()
    {
        using (var sim = new Sim(simProgram))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
            Enrol(module, 5);
            Check(module.TemplateCount() == 1, "one template");
            Check(module.IndexTable().SequenceEqual(new[] { 5 }), "page 5 used");
            module.GetImage();
            module.GenChar(1);
            int score;
            Check(module.Search(1, 0, 1000, out score) == 5 && score >= 20, "found in page 5");
            Check(module.SearchAsync(1, 0, 1000).Result.Page == 5, "found asynchronously");
            module.Empty();
            Check(Throws<NotFoundException>(() => module.Search(1, 0, 1000, out score)).Code == 9,
                  "not found after emptying");
        }
    }

    static void Transfers()
    {
        using (var sim = new Sim(simProgram))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link, 115200)) {
            module.GetImage();
            module.GenChar(1);
            byte[] template = module.UpChar(1);
            Check(template.Length == Host.TemplateLength(), "template length");
            module.DownChar(2, template);
            Check(module.UpChar(2).SequenceEqual(template), "the template came back");
            Check(module.ReadInfoPage().Length == 512, "information page");

            int width, height;
            Host.ImageSize(out width, out height);
            var image = new byte[width * height];
            for (int i = 0; i < image.Length; ++i)
                image[i] = (byte)((i / width * 16 / height) << 4);
            module.DownImage(image);

            var reports = new List<TransferProgress>();
            var progress = new Collect(reports);
            Check(module.UpImageAsync(progress).Result.SequenceEqual(image),
                  "the image came back, row 0 on top");
            Check(reports.Count > 1 && reports.Last().BytesDone == reports.Last().BytesExpected,
                  "its progress reaches the end: " + string.Join(" ", reports.Select(
                      r => r.BytesDone + "/" + r.BytesExpected)));
            module.DownCharAsync(1, template).Wait();
            Check(module.UpCharAsync(1).Result.SequenceEqual(template), "template, async");
        }
    }

    // IProgress that collects synchronously (Progress<T> posts to the pool).
    sealed class Collect : IProgress<TransferProgress>
    {
        readonly List<TransferProgress> into;
        public Collect(List<TransferProgress> into) { this.into = into; }
        public void Report(TransferProgress value) { lock (into) into.Add(value); }
    }

    static void Errors()
    {
        using (var sim = new Sim(simProgram, "--finger", "0"))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
            var noFinger = Throws<NoFingerException>(module.GetImage);
            Check(noFinger.Code == 2 && noFinger.Function == "KRTGetImage", "no finger");
            var refused = Throws<KrtException>(() => module.Store(1, 70000));
            Check(refused.Code == -4 && refused.GetType() == typeof(KrtException), "page 70000");
            Throws<ArgumentException>(() => module.DownImage(new byte[3]));
            Throws<ArgumentOutOfRangeException>(() =>
                module.Capture(TimeSpan.FromMilliseconds(-5)));
            module.Dispose();
            Throws<ObjectDisposedException>(module.GetImage);
        }
        var missing = Throws<NoModuleException>(
            () => FingerprintModule.Open("/nonexistent/krt-port"));
        Check(missing.Code == -1 && missing.OsError == 2, "a missing port: ENOENT");
        var usb = Throws<NoModuleException>(() => FingerprintModule.OpenUsb(0));
        Check(usb.Code == -1, "no USB link on Linux");
        Throws<ArgumentOutOfRangeException>(() => FingerprintModule.Open(17));
        Throws<ArgumentOutOfRangeException>(() => FingerprintModule.Open("COM3", 1234));
    }

    // Deadlines, cancels and tokens: each ends its call within 200 ms of when it should, and
    // the module answers the next call.
    static void Deadlines()
    {
        var cases = new[] {
            // no finger: the deadline passes between captures
            new { Name = "no finger, 600 ms", Options = new[] { "--finger", "0" }, Timeout = 600,
                  CancelAfter = -1, Expected = typeof(KrtTimeoutException), Code = 2, Ends = 600 },
            // the module holds its answer 3 s: the deadline cancels the library's wait
            new { Name = "held reply, 500 ms",
                  Options = AfterOpen("late:900"),
                  Timeout = 500, CancelAfter = -1, Expected = typeof(KrtTimeoutException),
                  Code = -10, Ends = 500 },
            new { Name = "no finger, asked once", Options = new[] { "--finger", "0" }, Timeout = 0,
                  CancelAfter = -1, Expected = typeof(KrtTimeoutException), Code = 2, Ends = 0 },
            // no deadline: still asking when Cancel comes at 700 ms
            new { Name = "no finger, no deadline", Options = new[] { "--finger", "0" },
                  Timeout = -1, CancelAfter = 700, Expected = typeof(CancelledException),
                  Code = -10, Ends = 700 },
            // no deadline: the held answer comes after 0.9 s
            new { Name = "held reply, no deadline",
                  Options = AfterOpen("late:900"),
                  Timeout = -1, CancelAfter = -1, Expected = (Type)null, Code = 0, Ends = 900 },
            new { Name = "held reply, cancelled",
                  Options = AfterOpen("late:900"),
                  Timeout = 10000, CancelAfter = 300, Expected = typeof(CancelledException),
                  Code = -10, Ends = 300 },
        };
        var problems = new List<string>();
        foreach (var c in cases) {
            using (var sim = new Sim(simProgram, c.Options))
            using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
                TimeSpan timeout = c.Timeout < 0 ? Timeout.InfiniteTimeSpan
                                                 : TimeSpan.FromMilliseconds(c.Timeout);
                Exception outcome = null;
                var watch = Stopwatch.StartNew();
                using (c.CancelAfter < 0 ? null
                       : new Timer(_ => module.Cancel(), null, c.CancelAfter, Timeout.Infinite)) {
                    try {
                        module.Capture(timeout);
                    } catch (Exception e) {
                        outcome = e;
                    }
                }
                long took = watch.ElapsedMilliseconds;
                Type got = outcome == null ? null : outcome.GetType();
                if (got != c.Expected)
                    problems.Add(c.Name + ": " +
                                 (outcome != null ? outcome.ToString() : "no exception"));
                else if (outcome != null && ((KrtException)outcome).Code != c.Code)
                    problems.Add(c.Name + ": code " + ((KrtException)outcome).Code);
                if (took < c.Ends - 20 || took > c.Ends + 200)
                    problems.Add(c.Name + ": ended after " + took + " ms, not " + c.Ends);
                try {
                    Check(module.TemplateCount() == 0, "an empty library");
                } catch (Exception e) {
                    problems.Add(c.Name + ": the next call failed: " + e.Message);
                }
            }
        }
        Check(problems.Count == 0, string.Join("; ", problems));
    }

    // A cancel at any moment of a capture loop ends it: none is lost between two captures.
    static void CancelAtAnyMoment()
    {
        using (var sim = new Sim(simProgram, "--finger", "0"))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
            var random = new Random(7);
            for (int i = 0; i < 15; ++i) {
                int after = random.Next(10, 90);  // after the capture has begun
                var watch = Stopwatch.StartNew();
                using (new Timer(_ => module.Cancel(), null, after, Timeout.Infinite))
                    Throws<CancelledException>(() => module.Capture(TimeSpan.FromSeconds(10)));
                Check(watch.ElapsedMilliseconds < after + 200,
                      "cancelled after " + after + " ms, ended after " + watch.ElapsedMilliseconds);
            }
            Check(module.TemplateCount() == 0, "usable after the cancels");
        }
    }

    static void Tokens()
    {
        using (var sim = new Sim(simProgram, "--finger", "0"))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
            using (var source = new CancellationTokenSource()) {
                Task capture = module.CaptureAsync(TimeSpan.FromSeconds(10), source.Token);
                source.CancelAfter(300);
                var watch = Stopwatch.StartNew();
                Throws<OperationCanceledException>(capture.Wait);
                Check(capture.IsCanceled && watch.ElapsedMilliseconds < 500,
                      "the task is cancelled in time: " + capture.Status);
            }
            using (var source = new CancellationTokenSource()) {
                source.Cancel();
                Throws<OperationCanceledException>(() =>
                    module.Capture(TimeSpan.FromSeconds(10), source.Token));
                Throws<OperationCanceledException>(() =>
                    module.Run(m => m.TemplateCount(), source.Token));
            }
            Check(module.RunAsync(m => m.TemplateCount()).Result == 0, "a count on the pool");
        }
        using (var sim = new Sim(simProgram, AfterOpen("late:900")))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link))
        using (var source = new CancellationTokenSource(300)) {
            long took = Timed(() => Throws<OperationCanceledException>(() =>
                module.Run(m => m.TemplateCount(), source.Token)));
            Check(took < 500, "a held count cancelled by its token: " + took + " ms");
        }
    }

    // Inside Run, a Capture keeps its own deadline; the Run goes on after it.
    static void NestedOperations()
    {
        using (var sim = new Sim(simProgram, "--finger", "0"))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
            int count = module.Run(m => {
                Throws<KrtTimeoutException>(() => m.Capture(TimeSpan.FromMilliseconds(300)));
                return m.TemplateCount();
            }, CancellationToken.None);
            Check(count == 0, "the count after the deadline inside Run");
        }
        using (var sim = new Sim(simProgram, AfterOpen("late:900")))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
            long took = Timed(() => Throws<KrtTimeoutException>(() => module.Run(m => {
                m.Capture(TimeSpan.FromMilliseconds(300));
                return 0;
            }, CancellationToken.None)));
            Check(took >= 280 && took < 500, "a held reply inside Run: " + took + " ms");
        }
    }

    // A path open borrows a COM number that the user did not map, and leaves every mapping
    // as it was.
    static void PortMappings()
    {
        using (var mine = new Sim(simProgram))
        using (var other = new Sim(simProgram)) {
            try {
                Host.SetComPortName(16, mine.Link);
                using (FingerprintModule.Open(other.Link)) { }
                Check(Host.ComPortName(16) == mine.Link, "COM16 is still mapped");
                using (FingerprintModule module = FingerprintModule.Open(16))
                    Check(module.TemplateCount() == 0, "COM16 opens the user's module");
                for (int port = 1; port <= 16; ++port) Host.SetComPortName(port, mine.Link);
                using (FingerprintModule.Open(other.Link)) { }
                using (FingerprintModule module = FingerprintModule.Open(16))
                    Check(module.TemplateCount() == 0, "COM16 given back");
            } finally {
                for (int port = 1; port <= 16; ++port) Host.SetComPortName(port, null);
            }
        }
    }

    static void ThreadsTakeTurns()
    {
        using (var sim = new Sim(simProgram))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
            int failures = 0;
            var threads = Enumerable.Range(0, 3).Select(_ => new Thread(() => {
                for (int i = 0; i < 10; ++i)
                    if (module.TemplateCount() != 0) Interlocked.Increment(ref failures);
            })).ToList();
            threads.ForEach(t => t.Start());
            threads.ForEach(t => t.Join());
            Check(failures == 0, "every count answered");
        }
    }

    static void CancelFromAnotherThread()
    {
        // The open's exchanges are answered, the next command is not.
        using (var sim = new Sim(simProgram, AfterOpen("silence")))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
            Exception outcome = null;
            var watch = Stopwatch.StartNew();
            var waiter = new Thread(() => {
                try { module.TemplateCount(); } catch (Exception e) { outcome = e; }
            });
            waiter.Start();
            Thread.Sleep(300);
            module.Cancel();
            if (!waiter.Join(3000)) {  // the silent module's wait is 8 s
                sim.Dispose();  // a line that is gone ends the wait at once
                waiter.Join();
                throw new Exception("the cancelled wait did not end within 3 s");
            }
            Check(outcome is CancelledException && watch.ElapsedMilliseconds < 500,
                  "cancelled: " + outcome);
            Check(module.TemplateCount() == 0, "usable after the cancel");
        }
    }

    static void Progress()
    {
        using (var sim = new Sim(simProgram))
        using (FingerprintModule module = FingerprintModule.Open(sim.Link)) {
            var calls = new List<int[]>();
            module.OnProgress((done, expected) => calls.Add(new[] { done, expected }));
            module.GetImage();
            module.GenChar(1);
            byte[] template = module.UpChar(1);
            Check(calls.Count > 0, "progress reported");
            Check(calls.Last()[0] == template.Length && calls.Last()[1] == template.Length,
                  "progress reaches the template length");
            module.OnProgress((done, expected) => {
                throw new InvalidDataException("from the callback");
            });
            Throws<InvalidDataException>(() => module.UpChar(1));
            module.OnProgress(null);
            module.UpChar(1);

            var events = new List<TransferProgress>();
            EventHandler<TransferProgressEventArgs> handler = (sender, e) => {
                Check(sender == module, "the sender");
                events.Add(e.Progress);
            };
            module.Progress += handler;
            module.UpChar(1);
            module.Progress -= handler;
            Check(events.Count > 0 && events.Last().BytesDone == template.Length,
                  "progress events");
            Exception inside = null;
            module.Progress += (sender, e) => {
                try { module.TemplateCount(); } catch (Exception x) { inside = x; }
            };
            module.UpChar(1);
            Check(inside is InvalidOperationException, "a handler cannot call its module");

            var shared = new List<int>();
            Host.OnProgress((done, expected) => shared.Add(done));
            try {
                using (var sim2 = new Sim(simProgram))
                using (FingerprintModule plain = FingerprintModule.Open(sim2.Link)) {
                    plain.GetImage();
                    plain.GenChar(1);
                    plain.UpChar(1);
                }
            } finally {
                Host.OnProgress(null);
            }
            Check(shared.Count > 0, "a module without handlers reports to Host.OnProgress");

            var frames = new List<KeyValuePair<int, byte[]>>();
            module.OnTrace((direction, bytes) =>
                frames.Add(new KeyValuePair<int, byte[]>(direction, bytes)));
            module.TemplateCount();
            module.OnTrace(null);
            Check(frames.Count == 2 && frames[0].Key == Native.KRT_TRACE_SENT &&
                  frames[1].Key == Native.KRT_TRACE_RECEIVED && frames[1].Value[0] == 0xEF,
                  "a command and its reply traced");
        }
    }

    static int Main(string[] args)
    {
        if (args.Length < 2) {
            Console.Error.WriteLine("usage: KrtTests.exe KRT.H KRT-SIM [CASE...]");
            return 2;
        }
        header = args[0];
        simProgram = args[1];
        var cases = new Dictionary<string, Action> {
            { "every export is declared", EveryExportIsDeclared },
            { "every export has a wrapper", EveryExportHasAWrapper },
            { "device wrappers", DeviceWrappers },
            { "host utilities", HostUtilities },
            { "texts", Texts },
            { "library loading", LibraryLoading },
            { "enrol and identify", EnrolAndIdentify },
            { "template, information page and image transfers", Transfers },
            { "errors", Errors },
            { "deadlines", Deadlines },
            { "a cancel at any moment", CancelAtAnyMoment },
            { "tokens", Tokens },
            { "nested operations", NestedOperations },
            { "port mappings", PortMappings },
            { "threads sharing a module take turns", ThreadsTakeTurns },
            { "cancel from another thread", CancelFromAnotherThread },
            { "progress and trace", Progress },
        };
        var chosen = new HashSet<string>(args.Skip(2));
        foreach (var c in cases) {
            if (chosen.Count > 0 && !chosen.Contains(c.Key)) continue;
            var watch = Stopwatch.StartNew();
            try {
                c.Value();
                Console.WriteLine("ok       " + c.Key + " (" + watch.ElapsedMilliseconds + " ms)");
            } catch (Exception e) {
                Console.WriteLine("FAILED   " + c.Key + ": " + e);
                ++failed;
            }
        }
        return failed == 0 ? 0 : 1;
    }
}
