#pragma once
// Text forms and file appends shared by the server's logs.
//
// Threads: stateless; callers serialise appends to one file with that file's lock.
#include <chrono>
#include <string>

// "dd/mm/yyyy hh:nn:ss" in local time.
std::string RequestTimeStamp(std::chrono::system_clock::time_point t);
// "[hh:nn:ss:zzz] " in local time.
std::string LineTimePrefix(std::chrono::system_clock::time_point t);
// "dd/mm/yyyy hh:nn:ss:zzz" in local time.
std::string EntryTimeStamp(std::chrono::system_clock::time_point t);

// Adds lines at the end of a text file, creating it when missing: the bytes
// are those of reading the file as lines, adding these and writing all of them
// back with CR LF, but only the new ones are written (an unfinished last line
// of the file first gets its CR LF). `lines` holds the new lines, each already
// ended by CR LF. Throws std::runtime_error naming the file on failure.
void AppendLogLines(const std::string& fileName, const std::string& lines);
