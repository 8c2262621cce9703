// The fetch's internal headers in one include, for the tests and tools that
// reach into several of them. Not installed; nothing here is part of the
// public interface.
#pragma once

#include "fetch/controls.hpp"
#include "fetch/http.hpp"
#include "fetch/revalidation.hpp"
#include "fetch/stage.hpp"
#include "fetch/transfers.hpp"
