#include "platform/avkit/AVRoutePickerView.h"
