#include "app/a/a.h"
#include "app/c/detail/x.h"
