// The C++ runtime over CPython used by every module of the package.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;

#include "pyrt/error.h"
#include "pyrt/recursion.h"
#include "pyrt/values.h"
#include "pyrt/lazy.h"
#include "pyrt/documented.h"
#include "pyrt/classes.h"
#include "pyrt/logger.h"
#include "pyrt/module_registry.h"
#include "pyrt/coroutine.h"
#include "pyrt/async_generator.h"
#include "pyrt/offload.h"
