#include "app/b/b.h"
