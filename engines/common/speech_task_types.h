// Types of the speech tasks' exported interfaces, the same in every engine.
#pragma once

#include <stdint.h>

// The tasks report every error with type 2 and a free-text message.
enum ProcessErrorType : int32_t { ProcessErrorMessage = 2 };
enum MODE : int32_t {};
enum DNNParamType : int32_t {};

typedef void (*ProcessErrorCallback)(ProcessErrorType type, const char* message);
typedef void (*ProcessSuccessCallback)(void);
