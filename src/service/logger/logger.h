#pragma once
// The process logger: one levelled logger for the whole process, and the plain
// standard-error line logger used before the process logger is set up.
#include <cstdio>
#include <string_view>

namespace service::logger {

enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// Sets level and output from log.level and log.file: the level name without
// regard to case ("warning" is warn; anything else is error); output
// logs/<log.file> (directory created, file appended, mode 0666 before the
// umask) or standard output. A directory or file that cannot be made ends the
// process with status 1 ("log dir: %s \n" / "log open: %s \n").
void Init();

// The level a name selects; unknown names select Error.
Level ParseLevel(std::string_view name);

void SetLevel(Level level);
Level GetLevel();
// True when a message of this level is written; check before building
// expensive messages.
bool Enabled(Level level);
// Where lines go (standard output by default). The logger does not own it.
void SetOutput(std::FILE* out);
void Flush();

// One line: time="2006-01-02T15:04:05+08:00" level=info msg="..." (the
// message quoted with escapes).
void Log(Level level, std::string_view message);
inline void Error(std::string_view m) { Log(Level::Error, m); }
inline void Warn(std::string_view m) { Log(Level::Warn, m); }
inline void Info(std::string_view m) { Log(Level::Info, m); }
inline void Debug(std::string_view m) { Log(Level::Debug, m); }
inline void Trace(std::string_view m) { Log(Level::Trace, m); }
// Writes the message, flushes the output, then ends the process at once with
// status 1 (no exit handlers or static destructors run).
[[noreturn]] void Fatal(std::string_view message);

}  // namespace service::logger

namespace service::stdlog {

// Writes "2006/01/02 15:04:05 " + message to standard error (a line break is
// added unless the message ends with one).
void Print(std::string_view message);
// Print, then end the process at once with status 1, as logger::Fatal does.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace service::stdlog
