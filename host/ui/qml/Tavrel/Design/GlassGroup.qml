import QtQuick

// Glass surfaces laid out side by side, `spacing` apart, so that neighbouring chrome reads as
// one group. There are no shared glass effects to join here: the content is laid out unchanged.
Row {
    spacing: Design.space.snug
}
