/*
 * VESK SDK: host library for the VESK USB physiological signal simulator.
 *
 * The instrument puts small analogue test signals on electrode outputs. The host computes every
 * sample (5000 per second, 12-bit codes) and streams it in blocks of 1500 whenever the instrument
 * asks for more. This header is the whole public interface: a flat set of C functions.
 *
 * General rules
 * - Setters return a 32-bit result: 0 for success, -1 when no instrument is connected, then -2,
 *   -3, -4 for the further checks in the order given at each function. A refused call changes
 *   nothing. A double that is not a number is refused with the function's range code.
 * - Getters test nothing, never block and return the stored value, connected or not.
 * - Settings keep their values for the life of the process, across connections; ResetVESK (also
 *   the first step of CloseVESK) restores the defaults.
 * - Texts returned by the library belong to the library; the host never releases them.
 * - Exports may be called from any thread. The library serialises its writes to the instrument,
 *   its connection attempts, and applying settings against building sample blocks. It does not
 *   serialise the loaders against each other: call them from one thread at a time.
 * - Nothing is logged, no exception crosses this interface, and the library reads no
 *   configuration: it is driven only through these functions.
 */
#ifndef VESK_SDK_H
#define VESK_SDK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef _WIN32
#define VESK_CALL __cdecl
#ifdef VESK_BUILDING_LIBRARY
#define VESK_API __declspec(dllexport)
#else
#define VESK_API __declspec(dllimport)
#endif
#else
#define VESK_CALL
#ifdef VESK_BUILDING_LIBRARY
#define VESK_API __attribute__((visibility("default")))
#else
#define VESK_API
#endif
#endif

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

/* UTF-16 code unit of the loaders' paths: wchar_t on Windows, a 16-bit char16_t elsewhere. */
#ifdef _WIN32
typedef wchar_t vesk_char16;
#elif defined(__cplusplus)
typedef char16_t vesk_char16;
#else
typedef uint_least16_t vesk_char16;
#endif

/* ---------------------------------------------------------------------------------------------
 * Callbacks. Plain function pointers, no user data. Registering null removes a callback; a new
 * pointer is used from the next call on.
 *
 * ConnectCallback(connected): 1 when a connection has just been made, 0 when the link was dropped
 *   or a connection attempt failed. Runs on the thread that made the change: a host thread inside
 *   InitVESK, CloseVESK or any export that writes to the instrument; the receive thread (a failed
 *   block write); or the hot-plug monitor thread (unplug, replug). It is called once the library
 *   has released its own locks on that thread, so it may call any export, InitVESK included.
 * TimeAmpCallback(time, amplitude): once per 30-sample frame of every block built, time in seconds
 *   since the last apply of settings, amplitude in output units / 5. Runs on the thread that builds
 *   the block: the receive thread, or the host thread whose setter started the output.
 * SyncFreqCallback(frequency): the library changed the frequency on its own (a capped frequency,
 *   the baseline reset test, once per block of a frequency scan). Same threads as TimeAmpCallback.
 * SyncMainFuncCallback(func): the library selected an output function on its own (1 at the start
 *   of a scan, 0 at its end or on reset). Same threads as TimeAmpCallback.
 * The last three run while the engine is busy: they may call any export, but a long callback
 * delays the stream.
 * ------------------------------------------------------------------------------------------- */
typedef void(VESK_CALL* VeskConnectCallback)(bool connected);
typedef void(VESK_CALL* VeskTimeAmpCallback)(double time, double amplitude);
typedef void(VESK_CALL* VeskSyncFreqCallback)(double frequency);
typedef void(VESK_CALL* VeskSyncMainFuncCallback)(int32_t outputFunc);

/* ---------------------------------------------------------------------------------------------
 * Connection and identity
 * ------------------------------------------------------------------------------------------- */

/* Finds the instrument (USB 04D8:000A), opens its serial port and identifies it. True when
 * connected (also when already connected to an instrument still present). The first failed call
 * with a connect callback registered, or the first successful call, starts the hot-plug monitor. */
VESK_API bool VESK_CALL InitVESK(void);
/* Restores the default settings, sends the close command and drops the link; takes about 1.1 s.
 * Returns at once when not connected. */
VESK_API void VESK_CALL CloseVESK(void);
/* True when a connection is open and its port is no longer among the present instruments.
 * Changes nothing. */
VESK_API bool VESK_CALL TriggerDeviceChanged(void);
/* True while connected to the LYNX2 model. */
VESK_API bool VESK_CALL IsLYNX2(void);

/* Identity texts. Never released by the host. GetUSBPort never returns null (empty text before
 * the first identification); the others return null until the instrument has reported them.
 * Every text handed out stays valid for the life of the process; a later identification makes
 * the getters return new texts. The texts are kept after the link drops. */
VESK_API const char* VESK_CALL GetUSBPort(void);
VESK_API const char* VESK_CALL GetSerialNo(void);
VESK_API const char* VESK_CALL GetHWInfo(void);
VESK_API const char* VESK_CALL GetFWVersion(void);
VESK_API const char* VESK_CALL GetHWVersion(void);
/* The library's version, "1.5.7"; a constant text. */
VESK_API const char* VESK_CALL GetSDKVersion(void);

VESK_API void VESK_CALL RegistConnectCB(VeskConnectCallback callback);
VESK_API void VESK_CALL RegisterTimeAmpCB(VeskTimeAmpCallback callback);
VESK_API void VESK_CALL RegisterSyncFreqCB(VeskSyncFreqCallback callback);
VESK_API void VESK_CALL RegisterSyncMainFuncCB(VeskSyncMainFuncCallback callback);

/* ---------------------------------------------------------------------------------------------
 * Output settings. Every setter: -1 when not connected. Changes made while a function streams
 * take effect at the end of the running period (at the next sample below 0.15 Hz).
 *
 * Output functions (API numbers): 0 off, 1 sine, 2 triangle, 3 square, 4 rectangular pulse,
 * 5 triangular pulse, 6 biphasic exponential pulse (forces 1 Hz and 50 ms), 7 loaded waveform,
 * 8 built-in recording, 9 built-in test complex, 10 ECG with notched R, 11 ECG, 14 staircase.
 * 12 and 13 are accepted as 6 and 7. Any other number streams zero output.
 * ------------------------------------------------------------------------------------------- */
VESK_API int32_t VESK_CALL SetOutputFunc(int32_t func);
VESK_API int32_t VESK_CALL GetOutputFunc(void);
/* Microvolts peak to peak, -2000..2000 (-2); -3 while the baseline reset test is on.
 * Default 100. */
VESK_API int32_t VESK_CALL SetAmplitude(double microvolts);
VESK_API double VESK_CALL GetAmplitude(void);
/* Hertz, 0.05..500, at most 3 for the pulses (-2); -3 during a frequency scan; -4 while the
 * baseline reset test is on. Default 10. */
VESK_API int32_t VESK_CALL SetFrequency(double hertz);
VESK_API double VESK_CALL GetFrequency(void);
/* Whole millivolts: -300..300, -150..150 on the LYNX2 model, -1000..1000 in variable mode (-2).
 * Default 0. */
VESK_API int32_t VESK_CALL SetDCOffset(int32_t millivolts);
VESK_API int32_t VESK_CALL GetDCOffset(void);
/* Nonzero selects the variable DC-offset mode (low 8 bits are stored). Default 0. */
VESK_API int32_t VESK_CALL SetDCOffsetVariableMode(int32_t mode);
VESK_API int32_t VESK_CALL GetDCOffsetVariableMode(void);
/* Switches output lead (lead modulo 32) on or off; leads 0 to 8 exist. Default: lead 0 on. */
VESK_API int32_t VESK_CALL SetOutputLead(uint32_t lead, bool on);
VESK_API bool VESK_CALL GetOutputLead(uint32_t lead);
/* Milliseconds, 2..300 (-2), for the pulses. Default 100. */
VESK_API int32_t VESK_CALL SetPulseWidth(double milliseconds);
VESK_API double VESK_CALL GetPulseWidth(void);
/* Nonzero: input impedance mode on (low 8 bits stored). Default 1. */
VESK_API int32_t VESK_CALL SetInputImpedanceMode(int32_t mode);
VESK_API int32_t VESK_CALL GetInputImpedanceMode(void);
/* Restores every default, sending each change to the instrument; nothing without a connection. */
VESK_API void VESK_CALL ResetVESK(void);

/* ---------------------------------------------------------------------------------------------
 * Test modes
 * ------------------------------------------------------------------------------------------- */

/* Baseline reset test: 0 off, 1 50 Hz, 2 60 Hz, 3 80 Hz, 4 100 Hz, other nonzero values at the
 * current frequency. -2 when turning it on while the output is not the sine. */
VESK_API int32_t VESK_CALL SetBaselineResetTest(int32_t mode);
VESK_API int32_t VESK_CALL GetBaselineResetTest(void);
/* Frequency-scan sine from startFreq to stopFreq (0.5..500 Hz each: -2, -3) over duration
 * seconds (10..180: -4); on = false ends a running scan. */
VESK_API int32_t VESK_CALL SetFreqScanSine(bool on, double startFreq, double stopFreq,
                                           int32_t duration);
VESK_API int32_t VESK_CALL GetFreqScanSine(void);
VESK_API double VESK_CALL GetFreqScanSineStartFreq(void);
VESK_API double VESK_CALL GetFreqScanSineStopFreq(void);
VESK_API int32_t VESK_CALL GetFreqScanSineDuration(void);

/* ---------------------------------------------------------------------------------------------
 * Waveform files, played as output function 7. Paths are zero-terminated UTF-16. Each returns the
 * number of samples loaded, or a negative code (-1: cannot be opened). Loading works with or
 * without an instrument and never talks to it.
 * ------------------------------------------------------------------------------------------- */
VESK_API int32_t VESK_CALL LoadEEGtxt(const vesk_char16* path);
VESK_API int32_t VESK_CALL LoadEEGbin(const vesk_char16* path);
VESK_API int32_t VESK_CALL LoadEEGedf(const vesk_char16* path, int32_t signalIndex);

#ifdef __cplusplus
}
#endif

#endif /* VESK_SDK_H */
