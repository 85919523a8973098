// What a path names, asked before the file is opened, and the form in which a
// caller's string appears in messages.
#pragma once

#include <string>

namespace ozmi {

// kRegular: a regular file, or a symbolic link to one. kOther: something that
// exists but is no regular file, such as a FIFO (whose open would wait for a
// writer forever), a device, a socket or a directory. kMissing: nothing can be
// found at the path (or it cannot be examined).
enum class PathKind { kMissing, kRegular, kOther };

// Examines the path without opening it; links are followed.
PathKind path_kind(const std::string& path);

// `text` with every zero byte written as the four characters \x00, for
// messages that name a string the caller passed: C string interfaces, such as
// an exception's what(), would otherwise end the message at the zero byte and
// name another file than the one given. "a.png\0.jpg" -> "a.png\x00.jpg".
std::string printable(const std::string& text);

}  // namespace ozmi
