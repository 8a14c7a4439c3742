// The service log's entry for the records of libraries that the
// user-session programs link too (the shared state channel, the registry
// helper). They redeclare it weak (QK_WEAK_SERVICE_LOG_RECORD): a program
// that links the service log for its own records gets theirs as well,
// while a program that binds its own sink carries no service log code.
#pragma once

// One finished record: severity (LS_*), source file, line, function, text.
void ServiceLogRecord(int severity, const char* file, int line, const char* function,
                      const char* message);

#define QK_WEAK_SERVICE_LOG_RECORD                                                    \
  __attribute__((weak)) void ServiceLogRecord(int severity, const char* file, int line, \
                                              const char* function, const char* message)
