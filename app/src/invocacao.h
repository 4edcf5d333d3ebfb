// One call from the page: a command name, its JSON arguments and a one-shot reply.
// The window shell builds it on the main thread and hands it to the command dispatcher; tests
// build it the same way. The reply may be called from any thread (the update commands answer
// from a worker); the shell moves it to the main thread itself.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>

namespace vellamor {

using Json = nlohmann::ordered_json;

// Success carries the JSON value of the answer (null when the command returns nothing);
// failure carries the plain error text the page shows.
using Resultado = std::expected<Json, std::string>;

struct Invocacao {
    std::string nome;
    Json args = Json::object(); // the camelCase arguments
    bool bytes = false;         // true when the call carried a raw byte payload instead of JSON
    std::function<void(Resultado)> responder; // call exactly once
};

} // namespace vellamor
