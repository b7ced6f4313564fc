// SPDX-License-Identifier: MIT
// The C# binding against the library and the simulated module.
//
//   mono KrtTests.exe KRT.H KRT-SIM
//
// Starts krt-sim as it needs it; prints each failed case and exits 1 when any case failed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using Krt;
using Module = Krt.Module;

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

    static T Throws<T>(Action action) where T : Exception
    {
        try {
            action();
        } catch (T e) {
            return e;
        }
        throw new Exception("no " + typeof(T).Name);
    }

    static void Enrol(Module module, int page)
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
    }

    static void EnrolAndIdentify()
    {
        using (var sim = new Sim(simProgram))
        using (Module module = Module.Open(sim.Link)) {
            Enrol(module, 5);
            Check(module.TemplateCount() == 1, "one template");
            Check(module.IndexTable().SequenceEqual(new[] { 5 }), "page 5 used");
            module.GetImage();
            module.GenChar(1);
            int score;
            Check(module.Search(1, 0, 1000, out score) == 5 && score >= 20, "found in page 5");
            module.Empty();
            Check(Throws<NotFoundException>(() => module.Search(1, 0, 1000, out score)).Code == 9,
                  "not found after emptying");
        }
    }

    static void Transfers()
    {
        using (var sim = new Sim(simProgram))
        using (Module module = Module.Open(sim.Link, 115200)) {  // images move at this rate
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
            Check(module.UpImage().SequenceEqual(image), "the image came back, row 0 on top");
        }
    }

    static void Errors()
    {
        using (var sim = new Sim(simProgram, "--finger", "0"))
        using (Module module = Module.Open(sim.Link)) {
            var noFinger = Throws<NoFingerException>(module.GetImage);
            Check(noFinger.Code == 2 && noFinger.Function == "KRTGetImage", "no finger");
            var watch = Stopwatch.StartNew();
            using (new Timer(_ => module.Cancel(), null, 200, Timeout.Infinite))
                Throws<CancelledException>(() => module.Capture(TimeSpan.FromSeconds(10)));
            Check(watch.ElapsedMilliseconds < 3000, "a cancel ends the capture loop");
            var refused = Throws<KrtException>(() => module.Store(1, 70000));
            Check(refused.Code == -4 && refused.GetType() == typeof(KrtException), "page 70000");
            Throws<ArgumentException>(() => module.DownImage(new byte[3]));
            module.Dispose();
            Throws<ObjectDisposedException>(module.GetImage);
        }
        var missing = Throws<NoModuleException>(() => Module.Open("/nonexistent/krt-port"));
        Check(missing.Code == -1 && missing.OsError == 2, "a missing port: ENOENT");
        Throws<ArgumentOutOfRangeException>(() => Module.Open(17));
        Throws<ArgumentOutOfRangeException>(() => Module.Open("COM3", 1234));
    }

    static void ThreadsTakeTurns()
    {
        using (var sim = new Sim(simProgram))
        using (Module module = Module.Open(sim.Link)) {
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
        // The open's two exchanges (the probe that brings the line in step, the password
        // check) are answered, the next command is not.
        using (var sim = new Sim(simProgram, "--fault", "late:0", "--fault", "late:0", "--fault",
                                 "silence"))
        using (Module module = Module.Open(sim.Link)) {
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
            Check(outcome is CancelledException && watch.ElapsedMilliseconds < 3300,
                  "cancelled: " + outcome);
            Check(module.TemplateCount() == 0, "usable after the cancel");
        }
    }

    static void Progress()
    {
        using (var sim = new Sim(simProgram))
        using (Module module = Module.Open(sim.Link)) {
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
        if (args.Length != 2) {
            Console.Error.WriteLine("usage: KrtTests.exe KRT.H KRT-SIM");
            return 2;
        }
        header = args[0];
        simProgram = args[1];
        var cases = new Dictionary<string, Action> {
            { "every export is declared", EveryExportIsDeclared },
            { "host utilities", HostUtilities },
            { "enrol and identify", EnrolAndIdentify },
            { "template, information page and image transfers", Transfers },
            { "errors", Errors },
            { "threads sharing a module take turns", ThreadsTakeTurns },
            { "cancel from another thread", CancelFromAnotherThread },
            { "progress and trace", Progress },
        };
        foreach (var c in cases) {
            try {
                c.Value();
                Console.WriteLine("ok       " + c.Key);
            } catch (Exception e) {
                Console.WriteLine("FAILED   " + c.Key + ": " + e);
                ++failed;
            }
        }
        return failed == 0 ? 0 : 1;
    }
}
