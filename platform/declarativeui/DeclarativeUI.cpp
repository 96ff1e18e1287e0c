// The framework stand-in is header-only templates; this unit checks that the headers stand alone.
#include "platform/declarativeui/Binding.h"
#include "platform/declarativeui/RepresentableHost.h"
#include "platform/declarativeui/State.h"
#include "platform/declarativeui/UIViewRepresentable.h"
