// Form files in the VCL's text format:
//
//   object MAIN: TMAIN
//     Caption = 'Recorder'
//     Font.Style = []
//     OnCreate = FormCreate
//     object Button1: TButton
//       Left = 7
//     end
//   end
//
// Values are integers (decimal, or hexadecimal after '$'), True/False and other enumeration
// literals, integer constants by name, sets in brackets, strings ('It''s'#13#10'ok', pieces
// joined by '+'), and event handlers by the name of a published method of the root.
#pragma once

#include "vcl/Classes.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vcl {

inline constexpr std::size_t MaxFormFileSize = 8 * 1024 * 1024;
inline constexpr int MaxFormNesting = 64;

// The root's published properties and, nested, its children (GetChildren) with theirs. A value
// equal to the declared default is left out, as are empty strings, unassigned events and events
// that are not bound to a published method of the root (a file could not name them).
// Throws EWriteError for a value the format cannot hold.
std::string WriteComponent(const TComponent& root);

// Reads a form file into an existing root of the file's class (or a descendant of it). Child
// components are created through the class registry, owned by the root; properties are written
// in the order of the file through their writers; events are bound to the root's published
// methods; then Loaded runs on the root and every component read, in the order read.
// Throws EReadError, naming the line, for any fault of the text; the components it had created
// are freed again.
void ReadComponent(std::string_view text, TComponent& root);

// The same for a new root of the class the file names, which the caller owns.
std::unique_ptr<TComponent> ReadComponent(std::string_view text);

} // namespace vcl
