#include "session/session.hpp"

namespace vm {

// The protected session file is read once its format and protection land; until then every start
// is signed out.
std::optional<Session> load_session() { return std::nullopt; }

}  // namespace vm
