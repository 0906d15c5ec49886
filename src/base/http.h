#pragma once
// The HTTP messages and the client that sends them.
#include "base/http_client.h"
#include "base/http_message.h"
