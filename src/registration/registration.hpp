#pragma once
// Telling the message proxy where this service can be reached: the address
// to announce, one registration, and the schedule that repeats it.

#include "registration/my_ip.hpp"
#include "registration/register_client.hpp"
#include "registration/schedule.hpp"
