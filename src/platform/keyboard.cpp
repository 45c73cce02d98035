#include "platform/keyboard.h"

#include <stdexcept>

#include "platform/platform.h"

void PushKey(Keyboard&, KeyCode) { throw std::logic_error("not built yet"); }
std::vector<KeyCode> ParseKeyNotation(const std::string&) { throw std::logic_error("not built yet"); }
std::string KeyName(KeyCode) { throw std::logic_error("not built yet"); }
void RunHostTick(Platform&) { throw std::logic_error("not built yet"); }
KeyCode TakeKeyFromQueue(Platform&) { throw std::logic_error("not built yet"); }
void WaitForKey(Platform&, double) { throw std::logic_error("not built yet"); }
std::string ReadLineFromKeyboard(Platform&, const std::string&) { throw std::logic_error("not built yet"); }
