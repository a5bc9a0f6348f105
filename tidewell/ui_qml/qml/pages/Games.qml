pragma ComponentBehavior: Bound
import QtQuick
import tw

// The user's game list: add by executable, remove, estimated gain.
PageBase {
    id: page
    objectName: "gamesPage"
    property bool adding: false
    property string removing: "" // the game the confirmation asks about

    PageHeader {
        kicker: "03 · SEU CATÁLOGO"
        title: "Jogos"
        subtitle: "Adicione o executável de cada jogo que o boost deve cobrir."
    }

    Row {
        spacing: 10
        GradientButton {
            objectName: "addGameButton"
            text: "+ Adicionar"
            onClicked: page.adding = !page.adding
        }
    }

    Card {
        objectName: "addGameForm"
        visible: page.adding
        width: page.contentW
        height: visible ? 80 : 0
        Row {
            spacing: 10
            anchors.verticalCenter: parent.verticalCenter
            Field {
                id: nameField
                objectName: "gameNameField"
                width: 240
                placeholderText: "Nome do jogo"
            }
            Field {
                id: exeField
                objectName: "gameExeField"
                width: 340
                placeholderText: "Executável (ex.: main.exe — Mu/OT/private)"
            }
            GradientButton {
                objectName: "saveGameButton"
                text: "Salvar"
                onClicked: {
                    // On a refusal the toast says why and what was typed stays.
                    if (!Backend.addGame(nameField.text.trim(), exeField.text.trim()))
                        return
                    nameField.text = ""
                    exeField.text = ""
                    page.adding = false
                }
            }
        }
    }

    SectionTitle { text: "SUA LISTA" }
    Text {
        visible: Backend.gameCount === 0
        text: "Nenhum jogo na lista ainda"
        color: Theme.muted
        font.family: Theme.font
        font.pixelSize: 14
    }
    Column {
        width: page.contentW
        spacing: 10
        Repeater {
            model: Backend.gameModel
            delegate: Card {
                id: gameCard
                required property var entry
                objectName: "game_" + (gameCard.entry.name ?? "")
                width: page.contentW
                height: 76
                padding: 12
                highlight: gameCard.entry.active === true
                Rectangle {
                    id: tile
                    width: 52
                    height: 52
                    radius: Theme.rSm
                    gradient: Gradient {
                        GradientStop { position: 0; color: gameCard.entry.c1 ?? Theme.accent }
                        GradientStop { position: 1; color: gameCard.entry.c2 ?? Theme.accent2 }
                    }
                    Text {
                        anchors.centerIn: parent
                        text: gameCard.entry.initial ?? ""
                        color: "white"
                        font.family: Theme.font
                        font.pixelSize: 22
                        font.bold: true
                    }
                }
                Column {
                    anchors.left: tile.right
                    anchors.leftMargin: 14
                    anchors.right: rowActions.left
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    FitText {
                        width: parent.width
                        text: gameCard.entry.name ?? ""
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 15
                        font.bold: true
                    }
                    FitText {
                        width: parent.width
                        text: (gameCard.entry.exe ?? "") + ((gameCard.entry.nsess ?? 0) > 0 ? " · " + gameCard.entry.nsess + (gameCard.entry.nsess === 1 ? " sessão" : " sessões") : "")
                        color: Theme.muted
                        font.family: Theme.font
                        font.pixelSize: 12
                    }
                }
                Row {
                    id: rowActions
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    Badge {
                        objectName: "gainChip"
                        anchors.verticalCenter: parent.verticalCenter
                        text: gameCard.entry.gainText
                        tint: gameCard.entry.gainGood ? Theme.good : Theme.muted
                    }
                    MiniButton {
                        objectName: "removeGame"
                        text: "✕"
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: {
                            page.removing = gameCard.entry.name
                            removeConfirm.open()
                        }
                    }
                }
            }
        }
    }

    ConfirmSheet {
        id: removeConfirm
        objectName: "removeGameConfirm"
        parent: page.Window.contentItem
        question: "Remover " + page.removing + " da lista?"
        detail: "O histórico das sessões fica guardado; você pode adicionar o jogo de novo quando quiser."
        confirmText: "Remover"
        onAccepted: {
            Backend.removeGame(page.removing)
            page.removing = ""
        }
        onRejected: page.removing = ""
    }
}
