#pragma once

#include <functional>

class QLabel;

// Labels used as links have no click of their own: a left press on the label and a release
// inside it make one, as on a button. onClick runs on the release.
void OnLabelClick(QLabel *label, std::function<void()> onClick);
