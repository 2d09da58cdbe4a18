// Window messages: the Win32 message parameter types and numbers that the hidden windows use,
// and the VCL's message record.
#pragma once

#include "win32/Windows.h"

#include <cstdint>
#include <functional>

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_HOTKEY = 0x0312;
inline constexpr UINT WM_USER = 0x0400;

namespace vcl {

// One message as a window procedure receives it.
struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

// The record of a message that carries no parameters, such as WM_DESTROY.
struct TWMNoParams {
  UINT Msg = 0;
  LRESULT Result = 0;
  explicit TWMNoParams(const TMessage& message) : Msg(message.Msg), Result(message.Result) {}
};

// A window procedure: usually a method bound to the object that owns the window.
using TWndMethod = std::function<void(TMessage&)>;

} // namespace vcl
