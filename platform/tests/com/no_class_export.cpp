// A loadable library that is no class library: it exports no DllGetClassObject.
#include "platform/com.h"

QK_COM_EXPORT HRESULT DllCanUnloadNow() { return S_OK; }
