import QtQuick
import tw

// A modal confirmation: dims the window, asks, reports the answer.
Rectangle {
    id: sheet
    property string question: ""
    property string detail: ""
    property string confirmText: "Confirmar"
    property string cancelText: "Cancelar"
    signal accepted()
    signal rejected()
    function open() { visible = true }
    anchors.fill: parent
    visible: false
    color: Qt.rgba(0, 0, 0, 0.55)
    MouseArea { anchors.fill: parent; onClicked: {} }
    Card {
        anchors.centerIn: parent
        width: 420
        highlight: true
        Column {
            width: 380
            spacing: 14
            Text {
                width: parent.width
                text: sheet.question
                color: Theme.text
                wrapMode: Text.WordWrap
                font.family: Theme.font
                font.pixelSize: 18
                font.bold: true
            }
            Text {
                width: parent.width
                visible: text !== ""
                text: sheet.detail
                color: Theme.muted
                wrapMode: Text.WordWrap
                font.family: Theme.font
                font.pixelSize: 13
            }
            Row {
                spacing: 10
                GradientButton {
                    objectName: "confirmButton"
                    text: sheet.confirmText
                    onClicked: { sheet.visible = false; sheet.accepted() }
                }
                GhostButton {
                    objectName: "cancelButton"
                    text: sheet.cancelText
                    onClicked: { sheet.visible = false; sheet.rejected() }
                }
            }
        }
    }
}
