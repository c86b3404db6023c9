#pragma once

#include <functional>

class QLabel;

// A label used as a link: underlined in its own font, navy, and clickable. A label has no click
// of its own: a left press on it and a release inside it make one, as on a button. onClick runs
// on the release.
void MakeLink(QLabel *label, std::function<void()> onClick);
