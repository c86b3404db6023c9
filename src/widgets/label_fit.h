#pragma once

class QLabel;

enum class KeepEdge { Left, Right };

// Auto-sized labels: resize to the text and keep the named edge where it is.
void FitLabel(QLabel *label, KeepEdge edge = KeepEdge::Left);
