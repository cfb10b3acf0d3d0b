#pragma once
// The mark of a file that the server stored for a web page ("/upload"): an
// extended attribute of the file itself, so that it travels with the file's
// bytes through renames and restarts, is set before the file takes its name,
// and is read from the very descriptor that is served. A marked file is never
// served as one of the server's own pages.
//
// Threads: callable from any thread.

// The attribute's name; it is set to "1", and any value counts.
inline constexpr const char* kUploadMarkName = "user.quillora.upload";

// Marks the file open as `fd`. Throws std::system_error when the file system
// keeps no such attribute (ENOTSUP), is full, or refuses it otherwise.
void MarkAsUpload(int fd);
// Whether the file open as `fd` carries the mark.
bool IsMarkedUpload(int fd);
