#pragma once
// Who a command serves, in the words the user reads in the component's
// confirmation of a signature or a PIN check.
//
// Threads: stateless.
#include <string>

class TCommandContext;

// A web page's origin ("https://shop.example"), or what a local caller is.
std::string CallerText(const TCommandContext& context);
