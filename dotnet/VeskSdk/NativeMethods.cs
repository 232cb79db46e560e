// The library's C interface as P/Invoke declarations. The same declarations serve VESK_SDK.dll on
// Windows (x86 and x64) and libvesk_sdk.so on Linux (Mono maps the name with a dllmap entry).
//
// Conventions of the interface, and how each is declared here:
// - Every export and every callback is cdecl (also on x86, where the .NET default is stdcall).
// - bool is the C type: one byte (UnmanagedType.I1), not the four-byte Win32 BOOL.
// - Paths are zero-terminated UTF-16 (wchar_t on Windows, char16_t on Linux): LPWStr.
// - Texts returned by the library belong to it and stay valid for the life of the process: they
//   are returned as IntPtr and copied, never freed by the marshaller.
// - The library keeps only the function pointer of a callback: the delegate behind it must be
//   kept alive by the caller for as long as it is registered (Instrument keeps it in a field).
using System;
using System.Runtime.InteropServices;

namespace Vesk.Sdk
{
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void ConnectCallback([MarshalAs(UnmanagedType.I1)] bool connected);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void TimeAmpCallback(double time, double amplitude);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void SyncFreqCallback(double frequency);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void SyncMainFuncCallback(int outputFunc);

    // The arrays belong to the library and are valid only during the call.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void BlockCallback(double startTime, IntPtr microvolts, IntPtr codes, int count);

    // VeskSignalInfo: one signal of a recording file. Texts are UTF-8, zero-terminated.
    [StructLayout(LayoutKind.Sequential)]
    public struct SignalInfo
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 64)]
        public byte[] label;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)]
        public byte[] unit;
        public double sampleRate;
        public long sampleCount;
        public double duration;
        public int format;
        public int playable;
    }

    public static class NativeMethods
    {
        public const string Library = "VESK_SDK";
        private const CallingConvention Cdecl = CallingConvention.Cdecl;

        // ---- Connection and identity ----
        [DllImport(Library, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool InitVESK();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern void CloseVESK();
        [DllImport(Library, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool TriggerDeviceChanged();
        [DllImport(Library, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool IsLYNX2();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern IntPtr GetUSBPort();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern IntPtr GetSerialNo();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern IntPtr GetHWInfo();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern IntPtr GetFWVersion();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern IntPtr GetHWVersion();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern IntPtr GetSDKVersion();

        // ---- Callbacks ----
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern void RegistConnectCB(ConnectCallback callback);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern void RegisterTimeAmpCB(TimeAmpCallback callback);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern void RegisterSyncFreqCB(SyncFreqCallback callback);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern void RegisterSyncMainFuncCB(SyncMainFuncCallback callback);

        // ---- Output settings ----
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int SetOutputFunc(int func);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int GetOutputFunc();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int SetAmplitude(double microvolts);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern double GetAmplitude();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int SetFrequency(double hertz);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern double GetFrequency();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int SetDCOffset(int millivolts);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int GetDCOffset();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int SetDCOffsetVariableMode(int mode);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int GetDCOffsetVariableMode();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int SetOutputLead(uint lead, [MarshalAs(UnmanagedType.I1)] bool on);
        [DllImport(Library, CallingConvention = Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool GetOutputLead(uint lead);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int SetPulseWidth(double milliseconds);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern double GetPulseWidth();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int SetInputImpedanceMode(int mode);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int GetInputImpedanceMode();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern void ResetVESK();

        // ---- Test modes ----
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int SetBaselineResetTest(int mode);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int GetBaselineResetTest();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int SetFreqScanSine([MarshalAs(UnmanagedType.I1)] bool on,
                                                 double startFreq, double stopFreq, int duration);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int GetFreqScanSine();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern double GetFreqScanSineStartFreq();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern double GetFreqScanSineStopFreq();
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int GetFreqScanSineDuration();

        // ---- Waveform files ----
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int LoadEEGtxt([MarshalAs(UnmanagedType.LPWStr)] string path);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int LoadEEGbin([MarshalAs(UnmanagedType.LPWStr)] string path);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int LoadEEGedf([MarshalAs(UnmanagedType.LPWStr)] string path,
                                            int signalIndex);

        // ---- Extension family: waveforms from memory, recording files, block records ----
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int LoadWaveformSamples(double[] microvolts, int count, double sampleRate);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern void RegisterBlockCB(BlockCallback callback);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int GetWaveformFileSignals([MarshalAs(UnmanagedType.LPWStr)] string path,
                                                        [Out] SignalInfo[] signals, int capacity);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int LoadWaveformFile([MarshalAs(UnmanagedType.LPWStr)] string path,
                                                  [MarshalAs(UnmanagedType.LPStr)] string signal,
                                                  double startSeconds, double durationSeconds,
                                                  double gain, double sampleRate);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int ReadWaveformFile([MarshalAs(UnmanagedType.LPWStr)] string path,
                                                  [MarshalAs(UnmanagedType.LPStr)] string signal,
                                                  double startSeconds, double durationSeconds,
                                                  double sampleRate, [Out] double[] microvolts,
                                                  int capacity, out double fileRate);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int GetLastLoadError([Out] byte[] text, int capacity);

        // The calling thread's last load error of the extension family (UTF-8), "" for none.
        public static string LastLoadError()
        {
            int length = GetLastLoadError(null, 0);
            if (length <= 0) return "";
            var text = new byte[length + 1];
            GetLastLoadError(text, text.Length);
            return System.Text.Encoding.UTF8.GetString(text, 0, length);
        }

        // A zero-terminated UTF-8 text of a fixed-size field.
        public static string Utf8(byte[] field)
        {
            if (field == null) return "";
            int end = Array.IndexOf(field, (byte)0);
            return System.Text.Encoding.UTF8.GetString(field, 0, end < 0 ? field.Length : end);
        }

        // A text of the library's own (zero-terminated, 8-bit), copied; null stays null.
        public static string Text(IntPtr text)
        {
            return text == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(text);
        }
    }
}
