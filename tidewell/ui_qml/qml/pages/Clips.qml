pragma ComponentBehavior: Bound
import QtQuick
import tw

// The replay buffer and the clips it saved: open, show in the folder,
// delete (with a confirmation).
PageBase {
    id: page
    objectName: "clipsPage"
    property string deleting: "" // the clip the confirmation asks about

    Component.onCompleted: Backend.replayRefreshClips()

    PageHeader {
        kicker: "08 · REPLAYS"
        title: "Clipes"
        subtitle: "Os últimos segundos do jogo, salvos na hora — aparecem aqui."
    }

    ReplayCard {
        width: page.contentW
    }

    Item {
        width: page.contentW
        height: 34
        SectionTitle {
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: "CLIPES SALVOS"
        }
        Row {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            MiniButton {
                objectName: "refreshClips"
                text: "Atualizar"
                onClicked: Backend.replayRefreshClips()
            }
            MiniButton {
                objectName: "openClipFolder"
                text: "Abrir pasta"
                onClicked: Backend.replayOpenFolder()
            }
        }
    }

    Text {
        objectName: "noClips"
        visible: Backend.replayClips.length === 0
        width: page.contentW
        wrapMode: Text.WordWrap
        text: "Nenhum clipe ainda. Ligue o replay buffer e aperte " + Backend.replayKey + " no jogo. Os clipes ficam em " + Backend.replayDir + "."
        color: Theme.muted
        font.family: Theme.font
        font.pixelSize: 13
    }

    Column {
        width: page.contentW
        spacing: 8
        Repeater {
            model: Backend.replayClips
            delegate: Card {
                id: clipCard
                required property var modelData
                objectName: "clip_" + (clipCard.modelData.name ?? "")
                width: page.contentW
                height: 64
                padding: 12
                Column {
                    anchors.left: parent.left
                    anchors.right: clipActions.left
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    FitText {
                        width: parent.width
                        text: clipCard.modelData.name ?? ""
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 14
                        font.bold: true
                    }
                    Text {
                        text: (clipCard.modelData.when ?? "") + " · " + (clipCard.modelData.size ?? "")
                        color: Theme.muted
                        font.family: Theme.font
                        font.pixelSize: 12
                    }
                }
                Row {
                    id: clipActions
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    MiniButton {
                        objectName: "openClip"
                        text: "Abrir"
                        onClicked: Backend.replayOpenClip(clipCard.modelData.path)
                    }
                    MiniButton {
                        objectName: "revealClip"
                        text: "Mostrar na pasta"
                        onClicked: Backend.replayRevealClip(clipCard.modelData.path)
                    }
                    MiniButton {
                        objectName: "deleteClip"
                        text: "✕"
                        tint: Theme.bad
                        onClicked: {
                            page.deleting = clipCard.modelData.path
                            deleteConfirm.open()
                        }
                    }
                }
            }
        }
    }

    ConfirmSheet {
        id: deleteConfirm
        objectName: "deleteClipConfirm"
        parent: page.Window.contentItem
        question: "Apagar este clipe?"
        detail: "O arquivo é apagado do disco."
        confirmText: "Apagar"
        onAccepted: {
            Backend.replayDeleteClip(page.deleting)
            page.deleting = ""
        }
        onRejected: page.deleting = ""
    }
}
