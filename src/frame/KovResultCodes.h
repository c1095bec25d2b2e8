#pragma once
// The system's result codes and message ids. One 32-bit layout serves both:
// bit 31 set for failures, facility 4 (the interface facility) in bits 27-16,
// the code in bits 15-0. A value is a result code, a message id in the log,
// or both. The standard codes come from the COM-support library.

#include "QCom/Com.h"

#define KOV_MAKE_FAILURE(code) static_cast<HRESULT>(0x80040000u | (code))

inline constexpr HRESULT S_KOV_JOB_PARKED = 0x00043094;
inline constexpr HRESULT E_KOV_BASE_EXCEPTION = KOV_MAKE_FAILURE(0x300B);
inline constexpr HRESULT E_KOV_NO_PU_FOR_STEP = KOV_MAKE_FAILURE(0x301B);
inline constexpr HRESULT E_KOV_NO_VALID_TASKS = KOV_MAKE_FAILURE(0x3043);
inline constexpr HRESULT E_KOV_PU_NOT_FOUND = KOV_MAKE_FAILURE(0x3044);
inline constexpr HRESULT KOV_UNKNOWN_EXCEPTION_CAUGHT = KOV_MAKE_FAILURE(0x3045);
inline constexpr HRESULT KOV_EXCEPTION_CAUGHT = KOV_MAKE_FAILURE(0x3046);
inline constexpr HRESULT E_KOV_JOB_TIMED_OUT = KOV_MAKE_FAILURE(0x308D);
inline constexpr HRESULT E_KOV_STOP_THREADS_FAILED = KOV_MAKE_FAILURE(0x3095);
inline constexpr HRESULT E_KOV_TASK_EXCEPTION = KOV_MAKE_FAILURE(0x3097);
inline constexpr HRESULT E_KOV_START_THREADS_FAILED = KOV_MAKE_FAILURE(0x309D);
inline constexpr HRESULT E_KOV_WAIT_FOR_THREADS_FAILED = KOV_MAKE_FAILURE(0x309E);
inline constexpr HRESULT E_KOV_MAXJOBS_PER_SERVER_EXCEEDED = KOV_MAKE_FAILURE(0x3546);
inline constexpr HRESULT KOVQ_QSTRUCTURE_ERROR = KOV_MAKE_FAILURE(0x36DC);

#undef KOV_MAKE_FAILURE
