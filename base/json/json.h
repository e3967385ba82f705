// The JSON kit: free-form values with the strict reader and the writers (value.h), and
// declarative records read, written and checked from one description (record.h).
#pragma once

#include "base/json/record.h"
#include "base/json/value.h"
