import QtQuick
import tw

// The primary action: accent gradient with dark ink.
Rectangle {
    id: btn
    property string text: ""
    property bool busy: false
    signal clicked()
    implicitWidth: label.implicitWidth + 40
    implicitHeight: 40
    radius: Theme.rSm
    opacity: enabled ? (area.pressed ? 0.85 : 1) : 0.45
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: Theme.accent }
        GradientStop { position: 1; color: Theme.accent2 }
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: btn.busy ? "…" : btn.text
        color: Theme.inkOnAccent
        font.family: Theme.font
        font.pixelSize: 14
        font.bold: true
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        enabled: btn.enabled && !btn.busy
        onClicked: btn.clicked()
    }
}
