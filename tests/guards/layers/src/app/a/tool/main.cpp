#include "app/a/a.h"
