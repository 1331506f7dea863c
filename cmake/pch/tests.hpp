// The test framework and the headers nearly every test includes, parsed once per build.
#pragma once
#include "lib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
