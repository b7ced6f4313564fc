/* SPDX-License-Identifier: MIT */
// The operations table every link fills: declared by the protocol core, which drives the links
// through it (protocol/link_operations.h).
#pragma once

#include "protocol/link_operations.h"
