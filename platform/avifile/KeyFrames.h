// Two rules every writer of a video stream here keeps: where key frames fall, and that a stream
// never ends in repeats.
#pragma once

#include <cstdint>

namespace avifile {

// A key frame is due at the stream's first frame (`lastKey` is -1 before any) and whenever `every`
// frames or more have passed since the last one; an `every` of 0 asks for none after the first.
constexpr bool KeyFrameDue(std::int64_t position, std::int64_t lastKey, std::int64_t every) {
  return lastKey < 0 || (every > 0 && position - lastKey >= every);
}

// Whether a frame that repeats the picture before it is written as that picture rather than as a
// repeat (an empty chunk): when a key frame is due, which a repeat cannot be, and when it is the
// stream's last frame, since players end a stream at its last picture and would cut the repeats
// that end it.
constexpr bool RepeatAsPicture(bool keyDue, bool last) {
  return keyDue || last;
}

} // namespace avifile
